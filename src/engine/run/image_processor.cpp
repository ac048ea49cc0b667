// ImageProcessor: listing a folder, submitting one task per image, the queues and cancel.
#include "engine/run/image_processor.hpp"

#include "engine/cancellation.hpp"
#include "engine/files/sidecar_marks.hpp"
#include "engine/image_formats.hpp"
#include "engine/metrics/frame_signature.hpp"
#include "engine/picture_region.hpp"
#include "engine/platform/platform.hpp"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// An error's text on one line: OpenCV's messages end with a line break.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    const auto end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// What the record's companions take on disk, for the window's count of what a filter would move.
std::uintmax_t companions_size_bytes(const ImageRecord& record) {
    std::uintmax_t total = 0;
    for (const fs::path& companion : record.companions) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(companion, ec);
        if (!ec) total += size;
    }
    return total;
}

}  // namespace

struct ImageProcessor::Run {
    Run(fs::path directory, Algorithm metric, int threshold_value, std::vector<ListedShot> listed, bool cache)
        : input_directory(std::move(directory)),
          algorithm(metric),
          threshold(threshold_value),
          shots(std::move(listed)),
          use_cache(cache) {}

    // The file of a shot: in the input folder, or as given when the run has no folder.
    fs::path path_of(const fs::path& relative) const {
        return input_directory.empty() ? relative : input_directory / relative;
    }

    const fs::path input_directory;
    const Algorithm algorithm;
    const int threshold;
    const std::vector<ListedShot> shots;
    const bool use_cache;
    // Requested by cancel under both lock_ and delivery_mutex_; read anywhere.
    std::stop_source stop;
    // Set by the starter thread as its last act.
    std::atomic<bool> starter_finished{false};
};

std::size_t default_parallel_scoring() { return std::max(1u, std::thread::hardware_concurrency()); }

std::ostream* ImageProcessor::default_echo_stream() { return &std::cout; }

ImageProcessor::ImageProcessor(std::ostream* echo, ProcessorSettings settings)
    : echo_(echo),
      launch_thread_(std::move(settings.launch_thread)),
      after_scoring_(std::move(settings.after_scoring)),
      use_score_cache_(settings.use_score_cache),
      cache_(std::move(settings.score_cache_file), [this](const std::string& line) { log(line); }),
      slots_(settings.parallel_scoring, settings.memory_budget, settings.limits) {
    // Parallelism comes from scoring several images at once; OpenCV's own worker threads inside
    // each call would only oversubscribe the cores.
    cv::setNumThreads(0);
}

ImageProcessor::~ImageProcessor() {
    join();
    cache_.flush();
}

void ImageProcessor::join() {
    for (auto& starter : starters_) starter.thread.join();
    starters_.clear();
    if (pool_) pool_->wait_idle();
}

bool ImageProcessor::is_image_filename(const fs::path& filename) {
    return is_listed_image(filename, false);
}

void ImageProcessor::start(const fs::path& input_directory, Algorithm algorithm, int threshold,
                           ListingOptions listing) {
    if (!is_done()) throw std::runtime_error("ImageProcessor is already running");

    ListingOmissions left_out;
    std::vector<ListedShot> shots = list_shots(input_directory, listing, count_left_out_ ? &left_out : nullptr);
    left_out_ = left_out;  // only once the folder could be listed
    begin(input_directory, algorithm, threshold, std::move(shots));
}

void ImageProcessor::start_files(const std::vector<fs::path>& files, Algorithm algorithm, int threshold) {
    if (!is_done()) throw std::runtime_error("ImageProcessor is already running");
    left_out_ = {};
    std::vector<ListedShot> shots;
    shots.reserve(files.size());
    for (const fs::path& file : files) shots.push_back({file, {}});
    begin(fs::path(), algorithm, threshold, std::move(shots));
}

void ImageProcessor::begin(const fs::path& input_directory, Algorithm algorithm, int threshold,
                           std::vector<ListedShot> shots) {
    join_finished_starters();
    cache_.try_again_after_lock();
    input_directory_ = input_directory;
    algorithm_ = algorithm;
    threshold_ = threshold;
    image_filenames_.clear();
    for (const auto& shot : shots) image_filenames_.push_back(shot.image);
    max_progress_ = static_cast<int>(shots.size());
    {
        std::lock_guard lock(lock_);
        unsubmitted_ = shots.size();
        done_line_owed_ = !shots.empty();
    }
    logs.clear();
    images.clear();
    failures.clear();
    ends.clear();

    auto run = std::make_shared<Run>(input_directory, algorithm, threshold, std::move(shots), use_score_cache_);
    {
        std::lock_guard lock(delivery_mutex_);
        current_run_ = run;
    }
    if (run->shots.empty()) return;  // idle at once: nothing to submit
    start_threads(run);
}

bool ImageProcessor::start_threads(const std::shared_ptr<Run>& run) {
    // The workers are started with the first run, and again after a run that could not start them
    // all; a system out of threads makes the run fail, not the program.
    ThreadPool::Workers workers;
    if (pool_) {
        workers = pool_->start_workers();
    } else {
        try {
            pool_ = std::make_unique<ThreadPool>(NUM_THREADS, launch_thread_, [this] { on_idle(); });
        } catch (const std::exception& e) {
            fail_start(std::string("could not set up the worker threads: ") + e.what());
            return false;
        }
        workers = pool_->workers();
    }
    if (workers.running == 0) {
        fail_start("could not start the worker threads: " + one_line(workers.error));
        return false;
    }
    try {
        starters_.push_back({run, launch_thread_([this, run] { _start(run); })});
    } catch (const std::exception& e) {
        fail_start(std::string("could not start a thread: ") + one_line(e.what()));
        return false;
    }
    if (workers.running < static_cast<std::size_t>(NUM_THREADS)) {
        log("Scoring on " + std::to_string(workers.running) + " of " + std::to_string(NUM_THREADS) +
            " worker threads: could not start more: " + one_line(workers.error) + "\n");
    }
    return true;
}

void ImageProcessor::fail_start(const std::string& reason) {
    // Nothing of the run is pending any more, so no query will log the done line for it.
    {
        std::lock_guard lock(lock_);
        unsubmitted_ = 0;
        done_line_owed_ = false;
    }
    log("Error starting image processing: " + reason + "\n");
    ends.push({.started = false, .listed = static_cast<std::size_t>(max_progress_)});
}

void ImageProcessor::_start(const std::shared_ptr<Run>& run) {
    std::vector<const ListedShot*> to_score;
    if (run->use_cache) {
        to_score = deliver_cached(*run);
    } else {
        for (const auto& shot : run->shots) to_score.push_back(&shot);
    }
    for (const ListedShot* shot : to_score) {
        std::lock_guard lock(lock_);
        if (run->stop.stop_requested()) break;
        futures_.push_back(pool_->submit([this, run, shot] { process_image(*run, *shot); }));
        --unsubmitted_;
    }
    {
        std::lock_guard lock(starter_mutex_);
        run->starter_finished = true;
    }
    starter_ended_.notify_all();
}

std::vector<const ListedShot*> ImageProcessor::deliver_cached(Run& run) {
    // In chunks, so that the first hits reach the queue while the rest are looked up. A cancel is
    // heard at every file: a cancelled run's starter ends at once, even while it waits for the cache.
    constexpr std::size_t CHUNK = 512;
    std::vector<const ListedShot*> misses;
    std::vector<ScoreCache::Query> queries;
    std::vector<const ListedShot*> queried;
    for (std::size_t begin = 0; begin < run.shots.size(); begin += CHUNK) {
        if (run.stop.stop_requested()) return {};
        queries.clear();
        queried.clear();
        const std::size_t end = std::min(run.shots.size(), begin + CHUNK);
        for (std::size_t i = begin; i < end; ++i) {
            if (run.stop.stop_requested()) return {};
            const ListedShot& shot = run.shots[i];
            fs::path path = run.path_of(shot.image);
            const auto stamp = platform::file_stamp(path);
            if (!stamp) {
                misses.push_back(&shot);  // scoring it says what is wrong
                continue;
            }
            queries.push_back({std::move(path), *stamp});
            queried.push_back(&shot);
        }
        const auto scores = cache_.lookup(queries, algorithm_name(run.algorithm), run.stop.get_token());
        std::size_t hits = 0;
        for (std::size_t q = 0; q < queries.size(); ++q) {
            if (run.stop.stop_requested()) return {};
            if (!scores[q]) {
                misses.push_back(queried[q]);
                continue;
            }
            deliver(run, make_record(run, *queried[q], *scores[q], queries[q].stamp.size, queries[q].stamp));
            ++hits;
        }
        std::lock_guard lock(lock_);
        if (run.stop.stop_requested()) return {};
        unsubmitted_ -= hits;
    }
    return misses;
}

ImageRecord ImageProcessor::make_record(Run& run, const ListedShot& shot, const ScoredFile& scored,
                                        std::uintmax_t file_bytes,
                                        const std::optional<platform::FileStamp>& stamp) {
    ImageRecord record{utf8_text(shot.image), run.path_of(shot.image), scored.score};
    record.capture_time_ms = scored.capture_time_ms;
    record.perceptual_hash = scored.perceptual_hash;
    record.thumbnail = scored.thumbnail;
    record.picture_width = scored.picture_width;
    record.picture_height = scored.picture_height;
    record.crispest = scored.crispest;
    for (const auto& companion : shot.companions) record.companions.push_back(run.path_of(companion));
    record.size_bytes = file_bytes + companions_size_bytes(record);
    if (stamp) {
        record.file_bytes = stamp->size;
        record.mtime_ns = stamp->mtime_ns;
    }
    // Read every time, cached score or not: the sidecar is not part of the cache's key.
    record.sidecar = read_shot_verdict(record);
    return record;
}

void ImageProcessor::cancel() {
    std::vector<std::shared_ptr<TaskHandle>> dropped;
    {
        std::lock_guard lock(lock_);
        for (const auto& future : futures_) future->cancel();
        dropped.swap(futures_);
        unsubmitted_ = 0;
        done_line_owed_ = false;
        std::lock_guard delivery(delivery_mutex_);
        if (current_run_) current_run_->stop.request_stop();
    }
}

int ImageProcessor::get_progress() {
    std::size_t pending_now = 0;
    bool log_done = false;
    {
        std::lock_guard lock(lock_);
        std::erase_if(futures_, [](const auto& future) { return future->finished(); });
        pending_now = unsubmitted_ + futures_.size();
        log_done = pending_now == 0 && done_line_owed_;
        if (log_done) done_line_owed_ = false;
    }
    if (log_done) {
        log("Image processing done!\n");
        ends.push({.started = true, .listed = static_cast<std::size_t>(max_progress_)});
    }
    return max_progress_ - static_cast<int>(pending_now);
}

bool ImageProcessor::is_done() { return get_progress() == max_progress_; }

void ImageProcessor::log(const std::string& msg) {
    logs.push(msg);
    echo(msg);
}

void ImageProcessor::echo(const std::string& msg) {
    if (echo_ == nullptr) return;
    std::lock_guard lock(echo_mutex_);
    *echo_ << msg << '\n' << std::flush;
}

void ImageProcessor::log_from(Run& run, const std::string& msg) {
    {
        std::lock_guard lock(delivery_mutex_);
        if (run.stop.stop_requested()) return;
        logs.push(msg);
    }
    echo(msg);
}

void ImageProcessor::deliver(Run& run, ImageRecord record) {
    std::lock_guard lock(delivery_mutex_);
    if (run.stop.stop_requested()) return;
    images.push(std::move(record));
}

void ImageProcessor::process_image(Run& run, const ListedShot& shot) {
    const std::optional<std::string> failure = try_process_image(run, shot);
    if (!failure) return;
    const auto raw = std::find_if(shot.companions.begin(), shot.companions.end(),
                                  [](const fs::path& file) { return image_format(file.filename()) == ImageFormat::raw; });
    if (raw == shot.companions.end()) {
        fail(run, shot.image, *failure);
        return;
    }
    // The RAW is the same photo: the shot is scored from it, and moves as ever, the image with it.
    ListedShot from_raw{*raw, {shot.image}};
    for (const fs::path& companion : shot.companions) {
        if (companion != *raw) from_raw.companions.push_back(companion);
    }
    fail(run, shot.image, *failure + "; its RAW " + one_line_text(raw->filename()) + " is scored instead");
    if (const std::optional<std::string> raw_failure = try_process_image(run, from_raw)) fail(run, *raw, *raw_failure);
}

std::optional<std::string> ImageProcessor::try_process_image(Run& run, const ListedShot& shot) {
    try {
        _process_image(run, shot);
    } catch (const Cancelled&) {
        // The run was cancelled: nothing of it is delivered.
    } catch (const std::bad_alloc&) {
        return "not enough memory to decode and score this image";
    } catch (const std::exception& e) {
        return one_line(e.what());
    } catch (...) {
        return "unknown error";
    }
    return std::nullopt;
}

void ImageProcessor::fail(Run& run, const fs::path& image, const std::string& reason) {
    {
        std::lock_guard lock(delivery_mutex_);
        if (run.stop.stop_requested()) return;
        failures.push({run.path_of(image), reason});
    }
    log_from(run, "Error processing image: " + one_line_text(image) + ", " + reason + "\n");
}

void ImageProcessor::_process_image(Run& run, const ListedShot& shot) {
    const std::stop_token stop = run.stop.get_token();
    auto slot = slots_.acquire(stop);
    stop_point(stop);
    const fs::path image_path = run.path_of(shot.image);
    // The file as it was before it was opened: a score is stored only if it is the same once scored.
    const std::int64_t looked_at = platform::now_ns();
    const std::optional<platform::FileStamp> before = platform::file_stamp(image_path);
    // The header first: the picture's size is checked, and its memory set aside, before decoding.
    // The metric says how small a picture it can take (a JPEG may then be decoded reduced).
    const Algorithm algorithm = run.algorithm;
    const OpenedImage opened = slot->reader.open(image_path, minimum_decode_long_side(algorithm));
    struct CloseOnExit {  // decode_grey closes the file itself; a failure before it must too
        ImageFileReader& reader;
        ~CloseOnExit() { reader.close(); }
    } close_on_exit{slot->reader};
    slot.reserve(scoring_memory_bytes(opened, algorithm), stop);
    const cv::Mat& grey = slot->reader.decode_grey(stop);
    stop_point(stop);
    // The signature's reduction is started first, so that a metric that reads every row anyway
    // hands them over as it goes; it never outlives this image (it holds a view of it).
    AreaReduction& reduction = slot->workspace.signature;
    struct ClearOnExit {
        AreaReduction& reduction;
        ~ClearOnExit() { reduction.clear(); }
    } clear_on_exit{reduction};
    start_signature(grey, reduction);
    const BlurTest test = is_grey_image_blurry(grey, algorithm, run.threshold, slot->workspace, stop);
    FrameSignature signature = frame_signature(reduction);
    add_thumbnail_colour(signature.thumbnail, slot->reader.small_colour());
    ScoredFile scored{test.score, opened.capture_time_ms, signature.perceptual_hash, std::move(signature.thumbnail),
                      grey.cols, grey.rows, deciding_region(test.crispest_region, grey.size())};
    ImageRecord record = make_record(run, shot, scored, opened.file_bytes, before);
    deliver(run, std::move(record));
    if (after_scoring_) after_scoring_(image_path);
    if (run.use_cache && before && ScoreCache::storable(*before, platform::file_stamp(image_path), looked_at)) {
        cache_.store(image_path, algorithm_name(run.algorithm), *before, std::move(scored), stop);
    }
}

void ImageProcessor::on_idle() {
    // No task is left: the buffers of the run that ended go back to the system.
    cache_.flush();
    slots_.release_idle();
    platform::release_free_memory();
}

void ImageProcessor::join_finished_starters() {
    {
        std::unique_lock lock(starter_mutex_);
        starter_ended_.wait_for(lock, STARTER_GRACE, [this] {
            return std::all_of(starters_.begin(), starters_.end(),
                               [](const Starter& starter) { return starter.run->starter_finished.load(); });
        });
    }
    std::erase_if(starters_, [](Starter& starter) {
        if (!starter.run->starter_finished) return false;
        starter.thread.join();
        return true;
    });
}

}  // namespace sharpsift
