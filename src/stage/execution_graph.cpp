#include "stage/execution_graph.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvane {

std::string ExecutionGraphError::display() const {
  switch (kind) {
    case Kind::DuplicateNode: return fmt::format("duplicate execution node id: {}", node);
    case Kind::UnknownNode: return fmt::format("unknown execution node id: {}", node);
    case Kind::Cycle: return fmt::format("cycle detected in execution graph at node: {}", node);
  }
  return node;
}

std::string ExecutionPlanError::display() const {
  switch (kind) {
    case Kind::Graph: return graph.display();
    case Kind::UnknownNodeInSet: return fmt::format("unknown node in {}: {}", set_name, node);
    case Kind::RequiresDisabledDependency:
      return fmt::format("node `{}` requires disabled dependency `{}`", node, dependency);
  }
  return node;
}

std::string_view plan_reason_word(PlanReason reason) {
  switch (reason) {
    case PlanReason::Forced: return "forced";
    case PlanReason::Disabled: return "disabled";
    case PlanReason::ResumeSkip: return "resume-skip";
    case PlanReason::Requested: return "requested";
    case PlanReason::Dependency: return "dependency";
    case PlanReason::NotRequested: return "not-requested";
  }
  return "not-requested";
}

std::size_t ExecutionGraph::index_of(std::string_view id) const {
  auto it = index_.find(std::string(id));
  return it == index_.end() ? npos : it->second;
}

bool ExecutionGraph::add_node(std::string id, ExecutionGraphError* error) {
  if (index_.contains(id)) {
    if (error) *error = {ExecutionGraphError::Kind::DuplicateNode, id};
    return false;
  }
  index_.emplace(id, nodes_.size());
  nodes_.push_back(std::move(id));
  incoming_.emplace_back();
  outgoing_.emplace_back();
  return true;
}

bool ExecutionGraph::add_dependency(std::string_view dependency, std::string_view dependent,
                                    ExecutionGraphError* error) {
  auto from = index_of(dependency);
  auto to = index_of(dependent);
  if (from == npos || to == npos) {
    if (error) *error = {ExecutionGraphError::Kind::UnknownNode, std::string(from == npos ? dependency : dependent)};
    return false;
  }
  outgoing_[from].push_back(to);
  incoming_[to].push_back(from);
  return true;
}

bool ExecutionGraph::validate_node_set(std::string_view set_name, const NodeIdSet& ids,
                                       ExecutionPlanError* error) const {
  for (const auto& id : ids) {
    if (index_of(id) == npos) {
      if (error) {
        *error = {};
        error->kind = ExecutionPlanError::Kind::UnknownNodeInSet;
        error->set_name = std::string(set_name);
        error->node = id;
      }
      return false;
    }
  }
  return true;
}

bool ExecutionGraph::dependencies(std::string_view id, std::vector<std::string>& out,
                                  ExecutionGraphError* error) const {
  auto at = index_of(id);
  if (at == npos) {
    if (error) *error = {ExecutionGraphError::Kind::UnknownNode, std::string(id)};
    return false;
  }
  out.clear();
  for (auto from : incoming_[at]) out.push_back(nodes_[from]);
  std::sort(out.begin(), out.end());
  return true;
}

bool ExecutionGraph::topological_order(std::vector<std::string>& out, ExecutionGraphError* error) const {
  // Depth-first post-order over the outgoing edges, reversed; a back edge to a
  // node on the current path is a cycle at that node.
  enum : unsigned char { kNew, kOnPath, kDone };
  std::vector<unsigned char> state(nodes_.size(), kNew);
  std::vector<std::size_t> post;
  post.reserve(nodes_.size());
  for (std::size_t root = 0; root < nodes_.size(); ++root) {
    if (state[root] != kNew) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack = {{root, 0}};
    state[root] = kOnPath;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < outgoing_[node].size()) {
        auto to = outgoing_[node][next++];
        if (state[to] == kOnPath) {
          if (error) *error = {ExecutionGraphError::Kind::Cycle, nodes_[to]};
          return false;
        }
        if (state[to] == kNew) {
          state[to] = kOnPath;
          stack.emplace_back(to, 0);
        }
        continue;
      }
      state[node] = kDone;
      post.push_back(node);
      stack.pop_back();
    }
  }
  out.clear();
  for (auto it = post.rbegin(); it != post.rend(); ++it) out.push_back(nodes_[*it]);
  return true;
}

bool ExecutionGraph::expand_dependencies(std::string_view id, std::map<std::string, PlanReason>& reasons,
                                         NodeIdSet& visited, ExecutionPlanError* error) const {
  std::vector<std::string> deps;
  ExecutionGraphError graph_error;
  if (!dependencies(id, deps, &graph_error)) {
    if (error) {
      *error = {};
      error->kind = ExecutionPlanError::Kind::Graph;
      error->graph = graph_error;
    }
    return false;
  }
  for (const auto& dep : deps) {
    auto found = reasons.find(dep);
    PlanReason current = found == reasons.end() ? PlanReason::NotRequested : found->second;
    if (current == PlanReason::ResumeSkip) continue;
    if (current == PlanReason::Disabled) {
      if (error) {
        *error = {};
        error->kind = ExecutionPlanError::Kind::RequiresDisabledDependency;
        error->node = std::string(id);
        error->dependency = dep;
      }
      return false;
    }
    if (!visited.insert(dep).second) continue;
    if (current == PlanReason::NotRequested) reasons[dep] = PlanReason::Dependency;
    if (!expand_dependencies(dep, reasons, visited, error)) return false;
  }
  return true;
}

bool ExecutionGraph::plan(const NodeIdSet& requested, const NodeIdSet& disabled, const NodeIdSet& forced,
                          const NodeIdSet& resume_skip, ExecutionPlan& out, ExecutionPlanError* error) const {
  if (!validate_node_set("requested", requested, error) || !validate_node_set("disabled", disabled, error) ||
      !validate_node_set("forced", forced, error) || !validate_node_set("resume_skip", resume_skip, error)) {
    return false;
  }
  ExecutionPlan plan;
  ExecutionGraphError graph_error;
  if (!topological_order(plan.order, &graph_error)) {
    if (error) {
      *error = {};
      error->kind = ExecutionPlanError::Kind::Graph;
      error->graph = graph_error;
    }
    return false;
  }
  // A node named in several sets: disabled wins over resume-skip, which wins
  // over forced; requested only applies to nodes named in none of them.
  for (const auto& id : plan.order) {
    PlanReason reason = requested.contains(id) ? PlanReason::Requested : PlanReason::NotRequested;
    if (forced.contains(id)) reason = PlanReason::Forced;
    if (resume_skip.contains(id)) reason = PlanReason::ResumeSkip;
    if (disabled.contains(id)) reason = PlanReason::Disabled;
    plan.reasons[id] = reason;
  }
  NodeIdSet roots;
  for (const auto& [id, reason] : plan.reasons) {
    if (reason == PlanReason::Forced || reason == PlanReason::Requested || reason == PlanReason::Dependency) {
      roots.insert(id);
    }
  }
  NodeIdSet visited = roots;
  for (const auto& root : roots) {
    if (!expand_dependencies(root, plan.reasons, visited, error)) return false;
  }
  for (const auto& id : plan.order) {
    if (visited.contains(id)) plan.run_order.push_back(id);
  }
  for (const auto& [id, reason] : plan.reasons) {
    if (reason == PlanReason::ResumeSkip) plan.skipped.push_back(id);
  }
  out = std::move(plan);
  return true;
}

}  // namespace korvane
