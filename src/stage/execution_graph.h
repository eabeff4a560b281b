// A small dependency graph of named nodes with stable indices, and the plan
// of which nodes run (requested, needed as a dependency, forced) and which
// are satisfied already (resume-skip) or must not run (disabled).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane {

struct ExecutionGraphError {
  enum class Kind { DuplicateNode, UnknownNode, Cycle };
  Kind kind;
  std::string node;
  // "duplicate execution node id: {}", "unknown execution node id: {}",
  // "cycle detected in execution graph at node: {}"
  std::string display() const;
};

struct ExecutionPlanError {
  enum class Kind { Graph, UnknownNodeInSet, RequiresDisabledDependency };
  Kind kind;
  ExecutionGraphError graph{};  // Graph
  std::string set_name;         // UnknownNodeInSet
  std::string node;             // UnknownNodeInSet, RequiresDisabledDependency
  std::string dependency;       // RequiresDisabledDependency
  std::string display() const;
};

enum class PlanReason { Forced, Disabled, ResumeSkip, Requested, Dependency, NotRequested };
// "forced", "disabled", "resume-skip", "requested", "dependency", "not-requested"
std::string_view plan_reason_word(PlanReason reason);

using NodeIdSet = std::set<std::string>;  // ascending byte order

struct ExecutionPlan {
  std::vector<std::string> order;
  std::map<std::string, PlanReason> reasons;
  std::vector<std::string> run_order;
  std::vector<std::string> skipped;
};

class ExecutionGraph {
 public:
  // Errors are returned through `error`; success leaves it untouched.
  bool add_node(std::string id, ExecutionGraphError* error = nullptr);
  bool add_dependency(std::string_view dependency, std::string_view dependent, ExecutionGraphError* error = nullptr);
  bool validate_node_set(std::string_view set_name, const NodeIdSet& ids, ExecutionPlanError* error) const;
  // Direct dependencies, ascending, one entry per edge.
  bool dependencies(std::string_view id, std::vector<std::string>& out, ExecutionGraphError* error = nullptr) const;
  bool topological_order(std::vector<std::string>& out, ExecutionGraphError* error = nullptr) const;
  bool expand_dependencies(std::string_view id, std::map<std::string, PlanReason>& reasons, NodeIdSet& visited,
                           ExecutionPlanError* error) const;
  bool plan(const NodeIdSet& requested, const NodeIdSet& disabled, const NodeIdSet& forced,
            const NodeIdSet& resume_skip, ExecutionPlan& out, ExecutionPlanError* error) const;

  std::size_t node_count() const { return nodes_.size(); }
  // The stable index of a node, or npos.
  std::size_t index_of(std::string_view id) const;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  std::vector<std::string> nodes_;
  std::vector<std::vector<std::size_t>> incoming_;  // per node, sources of edges ending there
  std::vector<std::vector<std::size_t>> outgoing_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace korvane
