// Decodes a picture at full size and computes its focus map in the background, for the preview's
// 100 % view, so that a large photo never freezes the window.
//
// One request is worked on at a time and a newer request supersedes every older one: a request
// still waiting is replaced, and the result of one already being decoded is dropped (decoding
// can't be stopped half-way, but the analysis after it is skipped).
//
// Threads and ownership: the owner (the user-interface thread) calls request, cancel and
// take_latest. One worker thread, owned by the loader, decodes and analyses; it hands results over
// only through `results_` and then calls `ready` (on the worker thread), which must do nothing but
// post a notice to the owner's thread. The pending request and `stopping_` are guarded by
// `mutex_`. The destructor stops the worker and waits for the picture it is decoding.
#pragma once

#include "engine/run/concurrent_queue.hpp"
#include "engine/metrics/focus.hpp"

#include <QImage>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sharpsift::gui {

// One picture as the 100 % view shows it.
struct LoadedPicture {
    std::uint64_t request = 0;
    std::filesystem::path path;
    QImage image;       // full size, EXIF orientation applied, 32-bit
    QImage overview;    // the same, at most OVERVIEW_SIDE pixels on its long side, for the fitted view
    FocusMap focus;     // of `image`'s grey version, in `image`'s pixels
    std::string error;  // why it could not be read; empty on success

    static constexpr int OVERVIEW_SIDE = 2048;
};

class PreviewLoader {
public:
    using Ready = std::function<void()>;

    explicit PreviewLoader(Ready ready);
    ~PreviewLoader();
    PreviewLoader(const PreviewLoader&) = delete;
    PreviewLoader& operator=(const PreviewLoader&) = delete;

    // Asks for `path`, superseding every earlier request; returns the request's number.
    std::uint64_t request(const std::filesystem::path& path);
    // Supersedes every request without making a new one.
    void cancel();
    // The result of the newest request once it is there; older results are dropped.
    std::optional<LoadedPicture> take_latest();
    std::uint64_t latest_request() const;

    // What the worker does, on the calling thread: decode reads the picture, analyse adds its
    // overview and focus map; load does both.
    static LoadedPicture decode(const std::filesystem::path& path);
    static void analyse(LoadedPicture& picture);
    static LoadedPicture load(const std::filesystem::path& path);

private:
    void run();
    bool superseded(std::uint64_t request);

    Ready ready_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t latest_ = 0;                           // guarded by mutex_
    std::optional<std::filesystem::path> pending_path_;  // guarded by mutex_
    bool stopping_ = false;                              // guarded by mutex_
    ConcurrentQueue<LoadedPicture> results_;
    std::thread worker_;  // last: starts once everything above exists
};

}  // namespace sharpsift::gui
