/*
 * Scores the images of a folder in the background while the caller polls for progress and takes
 * records and messages from two queues. start lists the shots and launches a starter thread, which
 * feeds them to a thread pool; each task decodes and scores one image and delivers a record or
 * logs an error. lock_ guards the count of pending work and delivery_mutex_ guards what a run may
 * still publish, so a cancelled run can finish its running tasks unheard while a new one starts.
 */
#include "engine/image_processor.hpp"

#include "engine/image_formats.hpp"
#include "engine/lib.hpp"
#include "engine/scoring_slots.hpp"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <new>
#include <stdexcept>

namespace sharpsift {

namespace fs = std::filesystem;

namespace {

// An error's text on one line: OpenCV's messages end with a line break.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    // A text of nothing but spaces becomes empty. "bad file\r\n" is "bad file" and two spaces by
    // now, and loses both here.
    const auto end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string display_name(const fs::path& filename) {
    const auto u8 = filename.u8string();
    return {u8.begin(), u8.end()};
}

}  // namespace

// What the tasks of one run share. The starter and each task hold it by shared_ptr, so a later
// start can replace the processor's own settings without touching a run that is still winding
// down.
struct ImageProcessor::Run {
    Run(fs::path directory, std::string algorithm_name, int threshold_value,
        std::vector<ListedShot> listed, std::size_t slot_count)
        : input_directory(std::move(directory)),
          algorithm(std::move(algorithm_name)),
          threshold(threshold_value),
          shots(std::move(listed)),
          slots(slot_count) {}

    const fs::path input_directory;
    const std::string algorithm;
    const int threshold;
    // Tasks keep references to these elements, so the vector is const and never reallocates.
    const std::vector<ListedShot> shots;
    ScoringSlots slots;
    // Set by cancel under both lock_ and delivery_mutex_; read under either.
    std::atomic<bool> cancelled{false};
    // Set by the starter thread as its last act.
    std::atomic<bool> starter_finished{false};
};

std::ostream* ImageProcessor::default_echo_stream() { return &std::cout; }

std::size_t ImageProcessor::default_parallel_scoring() {
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

ImageProcessor::ImageProcessor(std::ostream* echo, std::size_t max_parallel_scoring)
    : echo_(echo), max_parallel_scoring_(std::max<std::size_t>(1, max_parallel_scoring)) {
    // Parallelism comes from scoring several images at once; OpenCV's own worker threads inside
    // each call would only oversubscribe the cores.
    cv::setNumThreads(0);
}

ImageProcessor::~ImageProcessor() { join(); }

// Waits for the starters of cancelled runs too, since their tasks still use this object. A
// std::thread destroyed while joinable would end the program.
void ImageProcessor::join() {
    for (auto& starter : starters_) starter.thread.join();
    starters_.clear();
}

bool ImageProcessor::is_image_filename(const fs::path& filename) {
    return is_listed_image(filename, false);
}

void ImageProcessor::start(const fs::path& input_directory, const std::string& algorithm,
                           int threshold, ListingOptions listing) {
    if (!is_done()) throw std::runtime_error("ImageProcessor is already running");

    // Listed before any member changes, so an exception here leaves the previous run's results in
    // place.
    std::vector<ListedShot> shots = list_shots(input_directory, listing);

    join_finished_starters();
    input_directory_ = input_directory;
    algorithm_ = algorithm;
    threshold_ = threshold;
    listing_ = listing;
    image_filenames_.clear();
    for (const auto& shot : shots) image_filenames_.push_back(shot.image);
    max_progress_ = static_cast<int>(shots.size());
    {
        std::lock_guard lock(lock_);
        unsubmitted_ = shots.size();
    }
    // The previous run can't add to the queues after this: its tasks have finished, or it was
    // cancelled and log_from and deliver drop its output.
    logs.clear();
    images.clear();

    auto run = std::make_shared<Run>(input_directory, algorithm, threshold, std::move(shots),
                                     max_parallel_scoring_);
    {
        std::lock_guard lock(delivery_mutex_);
        current_run_ = run;
    }
    if (run->shots.empty()) return;  // idle at once: nothing to submit
    starters_.push_back({run, std::thread([this, run] { _start(run); })});
}

void ImageProcessor::_start(const std::shared_ptr<Run>& run) {
    {
        ThreadPool pool(NUM_THREADS);
        for (const auto& shot : run->shots) {
            // Held over the check, the submit and the count together. cancel therefore either
            // finds the task in futures_ or has set the flag before this loop looks, and no task
            // slips in between.
            std::lock_guard lock(lock_);
            if (run->cancelled) break;
            // The reference to shot stays valid because the task also holds run, which owns the
            // vector.
            futures_.push_back(pool.submit([this, run, &shot] { process_image(*run, shot); }));
            --unsubmitted_;
        }
        pool.wait_idle();
    }
    // Set after the pool is gone, so joining a starter that shows this flag hardly waits.
    run->starter_finished = true;
}

void ImageProcessor::cancel() {
    // Declared outside the block so that the handles are released after both locks are.
    std::vector<std::shared_ptr<TaskHandle>> dropped;
    {
        std::lock_guard lock(lock_);
        for (const auto& future : futures_) future->cancel();
        dropped.swap(futures_);
        // With nothing pending, is_done is true at once, even while tasks already running carry
        // on.
        unsubmitted_ = 0;
        // lock_ first, then delivery_mutex_. The other functions here hold only one of the two at
        // a time; code that needs both has to keep this order.
        std::lock_guard delivery(delivery_mutex_);
        if (current_run_) current_run_->cancelled = true;
    }
}

// Counts shots not yet submitted plus handles not yet finished, and drops the finished ones. With
// 10 shots, 4 unsubmitted and 5 of 6 handles finished, 5 are pending and the progress is 5. The
// call that sees the count fall to zero logs the closing message; the next starts from zero and
// doesn't repeat it.
int ImageProcessor::get_progress() {
    std::size_t pending_before = 0;
    std::size_t pending_now = 0;
    {
        std::lock_guard lock(lock_);
        pending_before = unsubmitted_ + futures_.size();
        std::erase_if(futures_, [](const auto& future) { return future->finished(); });
        pending_now = unsubmitted_ + futures_.size();
    }
    if (pending_before > 0 && pending_now == 0) log("Image processing done!\n");
    return max_progress_ - static_cast<int>(pending_now);
}

// Not a pure query: through get_progress it drops finished handles and may log the closing
// message.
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

// The flag is checked and the message pushed under one lock, so nothing from the run enters logs
// once cancel has returned. The echo comes after the unlock, so a slow stream doesn't hold up
// deliveries.
void ImageProcessor::log_from(Run& run, const std::string& msg) {
    {
        std::lock_guard lock(delivery_mutex_);
        if (run.cancelled) return;
        logs.push(msg);
    }
    echo(msg);
}

void ImageProcessor::deliver(Run& run, ImageRecord record) {
    std::lock_guard lock(delivery_mutex_);
    if (run.cancelled) return;
    images.push(std::move(record));
}

// Turns a failure into a log line, so one bad image doesn't stop the rest. bad_alloc derives from
// std::exception and has to be caught first to get its own message.
void ImageProcessor::process_image(Run& run, const ListedShot& shot) {
    const fs::path& filename = shot.image;
    try {
        _process_image(run, shot);
    } catch (const std::bad_alloc&) {
        log_from(run, "Error processing image: " + display_name(filename) +
                          ", not enough memory to decode and score this image\n");
    } catch (const std::exception& e) {
        log_from(run, "Error processing image: " + display_name(filename) + ", " + one_line(e.what()) +
                          "\n");
    } catch (...) {
        log_from(run, "Error processing image: " + display_name(filename) + ", unknown error\n");
    }
}

void ImageProcessor::_process_image(Run& run, const ListedShot& shot) {
    // Kept until the function ends: grey belongs to this slot's reader, and another task's read
    // would overwrite it during scoring.
    auto slot = run.slots.acquire();
    if (run.cancelled) return;  // cancelled while waiting for a slot: nothing would be delivered
    const fs::path image_path = run.input_directory / shot.image;
    const cv::Mat& grey = slot->reader.read_grey(image_path);
    const BlurTest test =
        is_grey_image_blurry(grey, parse_algorithm(run.algorithm), run.threshold, slot->workspace);
    // Each scored image is delivered, blurry or not, with its score.
    ImageRecord record{display_name(shot.image), image_path, test.score};
    for (const auto& companion : shot.companions) record.companions.push_back(run.input_directory / companion);
    deliver(run, std::move(record));
}

void ImageProcessor::join_finished_starters() {
    // Joins before erasing, as a joinable thread must not be destroyed. Starters still at work
    // stay listed for a later start or for join.
    std::erase_if(starters_, [](Starter& starter) {
        if (!starter.run->starter_finished) return false;
        starter.thread.join();
        return true;
    });
}

}  // namespace sharpsift
