// The cohort base step: file selection, the single-file, sequential and
// parallel paths, and the snapshot summaries and checks.
//
// Every path writes "cohort_base.parquet" in (reference date, file, row)
// order. A SAS7BDAT or Parquet snapshot's batches are the pieces its reader
// hands over (built on the worker pool), a CSV snapshot's are batches of
// kCohortBaseBatchRows rows; the writer cuts row groups by row count, so the
// file does not depend on the path, the format or the thread count. Batches
// go to the writer as they are built, never a whole snapshot's at once. The
// parallel path reads a bounded number of snapshots at once and hands their
// batches, in snapshot order, through a bounded channel to one writer thread:
// the oldest snapshot being read sends its batches at once, the others keep
// theirs until their turn comes, up to a bounded number of rows in all; a
// snapshot that would keep more waits for room or for its turn.
#include <fmt/format.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "artifacts/artifact_catalog.h"
#include "cohort/bef_reading.h"
#include "cohort/bef_snapshots.h"
#include "cohort/cohort_base.h"
#include "cohort/cohort_step.h"
#include "registers/bucket_keys.h"
#include "registers/conversions.h"
#include "registers/source_format.h"
#include "registers/text.h"
#include "runtime/logging.h"
#include "runtime/paths.h"

namespace korvane::cohort {
namespace {

// Snapshots read at the same time on the parallel path, at most. A Parquet
// snapshot's batches are decoded and built on the whole pool, but a window of
// batches waits for its slowest one and its row groups are read ahead one at
// a time: three such snapshots keep the pool busy (a fourth gains no time and
// holds its window and read-ahead in memory as well), while the decode budget
// they share keeps the memory of their windows bounded. A SAS7BDAT scan runs
// on threads of its own: two at once fill the machine, and more would only
// hold more kept records and scan buffers in memory. Once its scan is done a
// snapshot's batches are built on the pool, a few threads' work: the next
// snapshot's scan starts then, so up to three SAS7BDAT snapshots are under way
// but only two of them scan.
constexpr std::size_t kMaxParquetSnapshotTasks = 3;
constexpr std::size_t kMaxSnapshotTasks = 3;
constexpr std::size_t kMaxSnapshotScans = 2;

bool is_parquet_file(const std::filesystem::path& path) {
  const auto format = registers::source_format_from_path(path);
  return format && *format == registers::SourceFormat::Parquet;
}
// Rows waiting for the writer thread, at most (a batch larger than that
// still passes alone): enough for the snapshots to go on while the writer
// encodes its row groups.
constexpr std::int64_t kChannelRows = 4 * static_cast<std::int64_t>(kCohortBaseBatchRows);
// Rows the snapshots whose turn has not come keep, at most, all together (a
// batch larger than that is still kept when nothing else is). Without a bound
// a slow snapshot lets the ones after it keep their whole output, and the
// more snapshots a run has, the more likely such a pile-up grows.
std::atomic<std::int64_t> kept_rows_limit{4 * static_cast<std::int64_t>(kCohortBaseBatchRows)};

StudyYearWindow study_year_window(const config::StudyConfig& s) {
  StudyYearWindow w;
  for (const auto& y : {s.data_start_year, s.baseline_start_year, s.followup_start_year}) {
    if (y && (!w.first || *y < *w.first)) w.first = y;
  }
  for (const auto& y : {s.data_end_year, s.baseline_end_year, s.followup_end_year}) {
    if (y && (!w.last || *y > *w.last)) w.last = y;
  }
  return w;
}

// The step's error names no file; the event before it says which snapshot
// failed.
Error bef_read_error(const std::filesystem::path& path, const BefSourceError& e, std::string_view kind) {
  log_error("BEF snapshot cannot be read", {{"path", path.string()}, {"error", e.to_string()}});
  DecodeContext context;
  context.kind = std::string(kind);
  context.source = e.to_string();
  return CohortBuilderError::boundary(CohortBuilderErrorKind::BefRead, std::move(context)).to_error();
}

// A queue of batches from the snapshot side to the writer thread, bounded
// by the rows it holds.
class BatchChannel {
 public:
  explicit BatchChannel(std::int64_t capacity_rows) : capacity_rows_(capacity_rows) {}

  // Blocks while the batch does not fit; false once the receiver is gone.
  bool send(columnar::RecordBatch batch) {
    std::unique_lock lock(mutex_);
    const std::int64_t rows = batch.num_rows();
    not_full_.wait(lock, [&] {
      return queue_.empty() || queued_rows_ + rows <= capacity_rows_ || receiver_gone_;
    });
    if (receiver_gone_) return false;
    queued_rows_ += rows;
    queue_.push_back(std::move(batch));
    not_empty_.notify_one();
    return true;
  }
  // The next batch; none once the senders are done and the queue is empty.
  std::optional<columnar::RecordBatch> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_done_ || receiver_gone_; });
    if (queue_.empty() || receiver_gone_) return std::nullopt;
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    queued_rows_ -= batch.num_rows();
    not_full_.notify_one();
    return batch;
  }
  void close_senders() {
    std::lock_guard lock(mutex_);
    senders_done_ = true;
    not_empty_.notify_all();
  }
  // Ends the transfer: waiting senders fail, the receiver stops.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    queued_rows_ = 0;
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

 private:
  std::int64_t capacity_rows_;
  std::int64_t queued_rows_ = 0;
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<columnar::RecordBatch> queue_;
  bool senders_done_ = false;
  bool receiver_gone_ = false;
};

struct SnapshotReports {
  std::vector<BefSnapshotSummary> summaries;
  std::vector<BefSnapshotQc> checks;
  std::uint64_t total = 0;
};

Status write_snapshot_reports(const SnapshotReports& reports, const std::filesystem::path& output_dir) {
  KORVANE_RETURN_IF_ERROR(
      write_bef_snapshot_summaries(reports.summaries, artifacts::artifact_path(output_dir, kBefSnapshotsFile)));
  return write_bef_snapshot_qc(reports.checks, artifacts::artifact_path(output_dir, kBefSnapshotQcFile));
}

void warn_skipped(const std::vector<SkippedSnapshot>& skipped) {
  for (const auto& s : skipped) {
    log_warn("BEF snapshot file skipped", {{"file", s.path.string()}, {"reason", s.reason}});
  }
}

// Writes each batch of a snapshot as it is built, keeping the writer's
// first error.
class WriterSink final : public SnapshotBatchSink {
 public:
  explicit WriterSink(CohortBaseBatchWriter& writer) : writer_(writer) {}
  Status take(columnar::RecordBatch batch) override {
    auto written = writer_.write_batch(batch);
    if (!written && !error_) error_ = written.error();
    return written;
  }
  // The writer's error, when the build failed on it.
  const std::optional<Error>& error() const { return error_; }

 private:
  CohortBaseBatchWriter& writer_;
  std::optional<Error> error_;
};

Status check_written(std::uint64_t written, std::uint64_t kept) {
  if (written == kept) return {};
  return fail(fmt::format("internal error: cohort base writer received {} rows but the snapshots kept {}", written,
                          kept));
}

// ---- single file -------------------------------------------------------------------------

Result<CohortBaseResult> build_single_snapshot(const config::BefConfig& bef, const std::filesystem::path& file,
                                               const SnapshotSettings& settings, CohortBaseBatchWriter writer) {
  std::string text;
  if (bef.reference_date) {
    text = *bef.reference_date;
  } else {
    auto named = bef_reference_date_from_filename(file);
    if (auto* e = std::get_if<CohortBuilderError>(&named)) return fail(e->to_error());
    if (std::holds_alternative<NoDateInName>(named)) {
      return fail(CohortBuilderError::invalid_bef_reference_date("missing reference_date").to_error());
    }
    text = std::get<std::string>(named);
  }
  const auto date = registers::parse_with_formats(text, {"%Y-%m-%d"});
  if (!date) return fail(CohortBuilderError::invalid_bef_reference_date(text).to_error());
  log_path_event("Building cohort base from BEF file", file);
  log_debug("cohort_base reference date", {{"reference_date", date->to_string()}});
  WriterSink sink(writer);
  auto built = build_snapshot_batches({file, *date}, settings, writer.schema(), &sink);
  if (!built) return fail(sink.error() ? *sink.error() : bef_read_error(file, built.error(), "bef_sas"));
  KORVANE_ASSIGN_OR_RETURN(const std::uint64_t written, writer.finish());
  KORVANE_RETURN_IF_ERROR(check_written(written, built->records));
  CohortBaseResult out;
  out.cohort_base_path = writer.path();
  out.rows = built->records;
  out.snapshots = 1;
  out.files = {std::string(kCohortBaseFile)};
  out.reference_date = text;
  return out;
}

// ---- sequential ----------------------------------------------------------------------------

Result<CohortBaseResult> build_snapshots_sequential(const std::filesystem::path& output_dir,
                                                    const std::vector<BefSnapshot>& snapshots, bool overlap_qc,
                                                    const SnapshotSettings& settings, CohortBaseBatchWriter writer) {
  StepSpan span = step_span("bef_snapshots", snapshots.size());
  SnapshotReports reports;
  std::optional<std::unordered_set<std::string>> previous;
  for (const auto& snapshot : snapshots) {
    StepSpan one = step_span("bef_snapshot");
    log_path_event("Building cohort base snapshot", snapshot.path);
    log_debug("cohort_base snapshot reference date", {{"reference_date", snapshot.reference_date.to_string()}});
    WriterSink sink(writer);
    auto built = build_snapshot_batches(snapshot, settings, writer.schema(), &sink);
    if (!built) return fail(sink.error() ? *sink.error() : bef_read_error(snapshot.path, built.error(), "bef_sas"));
    auto report = summarize_bef_snapshot(snapshot.path, snapshot.reference_date, built->records, built->counters,
                                         overlap_qc && previous ? &*previous : nullptr);
    reports.summaries.push_back(std::move(report.summary));
    reports.checks.push_back(std::move(report.qc));
    reports.total = add_saturating(reports.total, built->records);
    if (overlap_qc) previous = std::move(built->counters.person_ids);
    span.inc(1);
  }
  KORVANE_ASSIGN_OR_RETURN(const std::uint64_t written, writer.finish());
  KORVANE_RETURN_IF_ERROR(check_written(written, reports.total));
  KORVANE_RETURN_IF_ERROR(write_snapshot_reports(reports, output_dir));
  CohortBaseResult out;
  out.cohort_base_path = writer.path();
  out.rows = reports.total;
  out.snapshots = snapshots.size();
  out.files = {std::string(kBefSnapshotsFile), std::string(kBefSnapshotQcFile), std::string(kCohortBaseFile)};
  return out;
}

// ---- parallel --------------------------------------------------------------------------------

// Places for snapshot scans: a snapshot takes one before it is opened and
// gives it back once its scan is done (or its build ends).
class ScanPlaces {
 public:
  explicit ScanPlaces(std::size_t places) : free_(places) {}
  void take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void give() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
};

// One snapshot's place, given back at most once.
class ScanPlace {
 public:
  explicit ScanPlace(ScanPlaces& places) : places_(places) { places_.take(); }
  ~ScanPlace() { give_back(); }
  ScanPlace(const ScanPlace&) = delete;
  ScanPlace& operator=(const ScanPlace&) = delete;
  void give_back() {
    if (!held_) return;
    held_ = false;
    places_.give();
  }

 private:
  ScanPlaces& places_;
  bool held_ = true;
};

// The first error by snapshot position, so that which error is reported does
// not depend on timing.
class FirstError {
 public:
  void set(std::size_t position, Error error) {
    std::lock_guard lock(mutex_);
    if (!error_ || position < position_) {
      error_ = std::move(error);
      position_ = position;
    }
    failed_.store(true);
  }
  bool failed() const { return failed_.load(); }
  // Whether a snapshot before `position` failed: the run's error is then
  // that one's whatever `position` does.
  bool failed_before(std::size_t position) {
    if (!failed_.load()) return false;
    std::lock_guard lock(mutex_);
    return error_ && position_ < position;
  }
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::size_t position_ = 0;
  std::atomic<bool> failed_{false};
};

Error channel_closed_error() {
  DecodeContext context;
  context.kind = "bef_row_batch_channel";
  context.source = "cohort_base writer channel closed";
  return CohortBuilderError::boundary(CohortBuilderErrorKind::IoBoundary, context).to_error();
}

// Whose turn it is to send batches to the writer on the parallel path, and
// the rows the other snapshots keep meanwhile.
class SnapshotTurns {
 public:
  explicit SnapshotTurns(std::int64_t kept_rows_limit) : limit_(kept_rows_limit) {}

  std::size_t turn() const { return turn_.load(std::memory_order_acquire); }
  // Every snapshot before `next` has all its batches in the channel.
  void advance(std::size_t next) {
    {
      std::lock_guard lock(mutex_);
      turn_.store(next, std::memory_order_release);
    }
    changed_.notify_all();
  }

  enum class Keep { Kept, Turn, Cancelled };
  // Room for the snapshot at `position` to keep `rows` more rows: waits while
  // the rows kept are at the limit, until there is room (Kept), its turn has
  // come (Turn: send instead) or a snapshot before it has failed.
  Keep reserve(std::size_t position, std::int64_t rows) {
    std::unique_lock lock(mutex_);
    const auto cancelled = [&] { return failed_at_ && *failed_at_ < position; };
    changed_.wait(lock, [&] {
      return cancelled() || turn_.load(std::memory_order_relaxed) == position || kept_ == 0 ||
             kept_ + rows <= limit_;
    });
    if (cancelled()) return Keep::Cancelled;
    if (turn_.load(std::memory_order_relaxed) == position) return Keep::Turn;
    kept_ += rows;
    return Keep::Kept;
  }
  // Kept rows that went to the channel.
  void release(std::int64_t rows) {
    {
      std::lock_guard lock(mutex_);
      kept_ -= rows;
    }
    changed_.notify_all();
  }
  // The snapshot at `position` failed: the turns stop there, and the
  // snapshots after it wait no longer. Those before it go on as before, so
  // that one of them that fails too is the one reported, as in a run one
  // snapshot after the other.
  void fail_at(std::size_t position) {
    {
      std::lock_guard lock(mutex_);
      if (!failed_at_ || position < *failed_at_) failed_at_ = position;
    }
    changed_.notify_all();
  }

 private:
  const std::int64_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::size_t> turn_{0};
  std::int64_t kept_ = 0;
  std::optional<std::size_t> failed_at_;
};

// The batches of the snapshot at `position` of the parallel path: sent to
// the writer channel as they are built once every earlier snapshot's batches
// are in it (its turn), kept until then (waiting while the snapshots keep as
// many rows as they may).
class OrderedSnapshotSink final : public SnapshotBatchSink {
 public:
  OrderedSnapshotSink(BatchChannel& channel, SnapshotTurns& turns, std::size_t position, ScanPlace* place)
      : channel_(channel), turns_(turns), position_(position), place_(place) {}

  void scan_done() override {
    if (place_) place_->give_back();
  }
  // The build is over: its place is gone.
  void drop_place() { place_ = nullptr; }

  Status take(columnar::RecordBatch batch) override {
    if (turns_.turn() != position_) {
      switch (turns_.reserve(position_, batch.num_rows())) {
        case SnapshotTurns::Keep::Kept:
          kept_.push_back(std::move(batch));
          return {};
        case SnapshotTurns::Keep::Cancelled:
          cancelled_ = true;
          return fail("cohort_base snapshot build cancelled");
        case SnapshotTurns::Keep::Turn: break;
      }
    }
    KORVANE_RETURN_IF_ERROR(send_kept());
    return send(std::move(batch));
  }
  // Sends the batches kept so far; the snapshot's turn has come.
  Status send_kept() {
    for (auto& batch : kept_) {
      const std::int64_t rows = batch.num_rows();
      KORVANE_RETURN_IF_ERROR(send(std::move(batch)));
      turns_.release(rows);
    }
    kept_.clear();
    return {};
  }
  bool channel_closed() const { return channel_closed_; }
  // The build stopped because another snapshot failed.
  bool cancelled() const { return cancelled_; }

 private:
  Status send(columnar::RecordBatch batch) {
    if (channel_.send(std::move(batch))) return {};
    channel_closed_ = true;
    return fail("cohort_base writer channel closed");
  }

  BatchChannel& channel_;
  SnapshotTurns& turns_;
  std::size_t position_;
  ScanPlace* place_;
  std::vector<columnar::RecordBatch> kept_;
  bool channel_closed_ = false;
  bool cancelled_ = false;
};

Result<CohortBaseResult> build_snapshots_parallel(const std::filesystem::path& output_dir,
                                                  const std::vector<BefSnapshot>& snapshots,
                                                  const SnapshotSettings& settings, CohortBaseBatchWriter writer) {
  const columnar::SchemaPtr schema = writer.schema();
  const std::filesystem::path final_path = writer.path();
  BatchChannel channel(kChannelRows);
  std::optional<Error> writer_error;
  std::uint64_t written = 0;
  std::thread writer_thread;
  try {
    writer_thread = std::thread([&, w = std::move(writer)]() mutable {
      try {
        while (auto batch = channel.receive()) {
          if (auto s = w.write_batch(*batch); !s) {
            writer_error = s.error();
            channel.close_receiver();
            return;
          }
        }
        // A cancelled run drops the writer unfinished: no file appears.
        if (channel.cancelled()) return;
        auto done = w.finish();
        if (!done) writer_error = done.error();
        else written = *done;
      } catch (const std::exception& e) {
        writer_error = Error(fmt::format("cohort_base writer failed: {}", e.what()));
        channel.close_receiver();
      }
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("cohort_base writer thread could not start: {}", e.what()));
  }

  log_info("Building cohort base snapshots in parallel",
           {{"files", snapshots.size()}, {"batch_size", settings.batch_rows}});
  StepSpan span = step_span("bef_snapshots_parallel", snapshots.size());
  std::vector<std::optional<SnapshotReport>> reports(snapshots.size());
  std::vector<std::uint64_t> kept(snapshots.size(), 0);
  FirstError first_error;
  const bool parquet = std::all_of(snapshots.begin(), snapshots.end(),
                                   [](const BefSnapshot& s) { return is_parquet_file(s.path); });
  const std::size_t most_tasks = parquet ? kMaxParquetSnapshotTasks : kMaxSnapshotTasks;
  const std::size_t tokens =
      std::max<std::size_t>(1, std::min<std::size_t>(most_tasks,
                                                     static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())));
  struct Task {
    std::size_t position = 0;
    std::unique_ptr<OrderedSnapshotSink> sink;
    bool built = false;
  };
  ScanPlaces scan_places(parquet ? tokens : std::min(tokens, kMaxSnapshotScans));
  std::size_t next = 0;
  // The snapshot whose batches go to the channel now: those before it are
  // all in the channel.
  SnapshotTurns turns(kept_rows_limit.load());
  const auto fail_at = [&](std::size_t position, Error error) {
    first_error.set(position, std::move(error));
    turns.fail_at(position);
  };
  // One snapshot's build on the parallel path; its result or error goes to
  // `reports`, `kept` and `first_error`.
  const auto build_one = [&](Task& task) {
    // A snapshot after one that failed is not read: the run's error is
    // that one's or an earlier snapshot's.
    if (first_error.failed_before(task.position)) return;
    const BefSnapshot& snapshot = snapshots[task.position];
    log_path_event("Building cohort base snapshot (parallel)", snapshot.path);
    log_debug("cohort_base snapshot reference date",
              {{"reference_date", snapshot.reference_date.to_string()}});
    ScanPlace place(scan_places);
    task.sink = std::make_unique<OrderedSnapshotSink>(channel, turns, task.position, &place);
    // Isolated: a thread waiting inside this snapshot's work never takes up
    // another snapshot, which may wait for this one's turn to pass.
    auto built = tbb::this_task_arena::isolate(
        [&] { return build_snapshot_batches(snapshot, settings, schema, task.sink.get()); });
    task.sink->drop_place();
    place.give_back();
    if (!built) {
      // A build cancelled after another snapshot failed leaves that one's error.
      if (task.sink->cancelled()) return;
      fail_at(task.position, task.sink->channel_closed() ? channel_closed_error()
                                                         : bef_read_error(snapshot.path, built.error(), "bef_sas_read"));
      return;
    }
    reports[task.position] =
        summarize_bef_snapshot(snapshot.path, snapshot.reference_date, built->records, built->counters, nullptr);
    kept[task.position] = built->records;
    task.built = true;
  };
  try {
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::shared_ptr<Task>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::shared_ptr<Task> {
              if (next >= snapshots.size() || first_error.failed()) {
                fc.stop();
                return nullptr;
              }
              auto task = std::make_shared<Task>();
              task->position = next++;
              return task;
            }) &
            tbb::make_filter<std::shared_ptr<Task>, std::shared_ptr<Task>>(
                tbb::filter_mode::parallel,
                [&](std::shared_ptr<Task> task) {
                  try {
                    build_one(*task);
                  } catch (const std::exception& e) {
                    // Never left unreported: the snapshots after this one
                    // would wait for its turn.
                    fail_at(task->position, Error(fmt::format("cohort base snapshot task failed: {}", e.what())));
                  }
                  return task;
                }) &
            tbb::make_filter<std::shared_ptr<Task>, void>(
                tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Task> task) {
                  if (!task->built || first_error.failed_before(task->position)) return;
                  if (!task->sink->send_kept()) {
                    fail_at(task->position, channel_closed_error());
                    return;
                  }
                  task->sink.reset();
                  turns.advance(task->position + 1);
                  span.inc(1);
                }));
  } catch (const std::exception& e) {
    fail_at(0, Error(fmt::format("cohort base snapshot task failed: {}", e.what())));
  }
  if (first_error.failed()) {
    // The writer must not complete the file: a failed run keeps the previous one.
    channel.close_receiver();
  }
  channel.close_senders();
  writer_thread.join();
  if (writer_error) return fail(*writer_error);
  if (auto e = first_error.take()) return fail(std::move(*e));

  SnapshotReports out_reports;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    out_reports.summaries.push_back(std::move(reports[i]->summary));
    out_reports.checks.push_back(std::move(reports[i]->qc));
    out_reports.total = add_saturating(out_reports.total, kept[i]);
  }
  KORVANE_RETURN_IF_ERROR(check_written(written, out_reports.total));
  KORVANE_RETURN_IF_ERROR(write_snapshot_reports(out_reports, output_dir));
  CohortBaseResult out;
  out.cohort_base_path = final_path;
  out.rows = out_reports.total;
  out.snapshots = snapshots.size();
  out.files = {std::string(kCohortBaseFile), std::string(kBefSnapshotsFile), std::string(kBefSnapshotQcFile)};
  return out;
}

}  // namespace

namespace testing {
std::int64_t set_kept_rows_limit(std::int64_t rows) { return kept_rows_limit.exchange(rows); }
}  // namespace testing

Result<std::optional<CohortBaseResult>> build_cohort_base(const config::PipelineConfig& config,
                                                          const std::filesystem::path& output_dir,
                                                          const population::PopulationUniverse* universe) {
  const auto& bef = config.cohort.bef;
  if (!bef || registers::trim_ws(bef->source_path).empty()) return std::optional<CohortBaseResult>();
  if (!universe) {
    return fail(CohortBuilderError::invalid_config(
                    "population_files",
                    "cohort_base requires a non-empty population universe; configure and run population_files first")
                    .to_error());
  }
  if (universe->person_ids.empty()) {
    return fail(CohortBuilderError::invalid_config(
                    "population_files",
                    "population_files produced an empty universe; cohort_base BEF enrichment cannot continue")
                    .to_error());
  }
  const auto roots = collect_path_values(config.base_path, config.base_paths);
  auto matched =
      expand_path_spec_with_extension(roots, bef->source_path, std::string(config::source_format_word(bef->source_format)));
  if (!matched) return fail(matched.error().context("failed to resolve BEF source_path"));
  if (matched->empty()) return fail("BEF source_path did not match any input files");
  const StudyYearWindow window = study_year_window(config.study);
  const PathList all_matched = *matched;
  auto [files, skipped] = filter_files_by_study_years(std::move(*matched), window.first, window.last);
  if (skipped > 0) {
    log_info("BEF files skipped outside study year range", {{"skipped", skipped}});
    for (const auto& f : all_matched) {
      if (std::find(files.begin(), files.end(), f) == files.end()) {
        log_warn("BEF snapshot file skipped",
                 {{"file", f.string()}, {"reason", "the year in its name lies outside the study years"}});
      }
    }
  }
  if (files.empty()) return fail("BEF source_path had no files within the study year range");
  log_info("BEF cohort base source files resolved", {{"files", files.size()}});

  // Every row of every snapshot that passes the age test is looked up in the
  // universe: a flat table, built on the worker pool, answers that in about
  // one cache miss.
  // The population step usually hands the table over with the universe.
  std::optional<registers::TextIndex> built_index;
  const registers::TextIndex* universe_index = universe->indexed_person_ids();
  if (!universe_index) {
    built_index = registers::TextIndex::of_distinct(registers::keys_by_bucket(universe->person_ids));
    universe_index = &*built_index;
  }
  SnapshotSettings settings;
  settings.universe = &universe->person_ids;
  settings.universe_index = universe_index;
  settings.keep_person_ids = bef->snapshot_overlap_qc;
  settings.min_age = config.cohort.age_at_dx_min;
  settings.max_age = config.cohort.age_at_dx_max;
  settings.data_start_year = config.study.data_start_year;
  settings.data_end_year = config.study.data_end_year;

  const auto path = artifacts::artifact_path(output_dir, kCohortBaseFile);
  KORVANE_ASSIGN_OR_RETURN(auto writer, CohortBaseBatchWriter::create(path));

  Result<CohortBaseResult> built = fail("cohort base not built");
  if (files.size() == 1) {
    built = build_single_snapshot(*bef, files.front(), settings, std::move(writer));
  } else {
    auto list = resolve_bef_snapshots(files, window);
    if (!list) return fail(list.error().to_error());
    warn_skipped(list->skipped);
    if (bef->parallel_snapshots && !bef->snapshot_overlap_qc) {
      built = build_snapshots_parallel(output_dir, list->snapshots, settings, std::move(writer));
    } else {
      if (bef->parallel_snapshots) {
        log_warn("bef.parallel_snapshots requested but snapshot_overlap_qc=true; running sequentially");
      }
      built = build_snapshots_sequential(output_dir, list->snapshots, bef->snapshot_overlap_qc, settings,
                                         std::move(writer));
    }
  }
  KORVANE_RETURN_IF_ERROR(built);
  return std::optional<CohortBaseResult>(std::move(*built));
}

}  // namespace korvane::cohort
