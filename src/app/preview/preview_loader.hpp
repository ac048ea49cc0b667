// Decodes a picture in the background, so that no file (a large photo, a hostile one) ever
// freezes the window: at full size with its focus map, for the preview's 100 % view, or fitted
// into a box, for the preview's plain picture.
//
// Every picture is read by the engine's ImageFileReader in colour, with the engine's checks and
// limits (the pixel limit, the JPEG scan cap, a TIFF's pieces) and the EXIF orientation applied;
// a picture whose decoding would take more memory than the scoring budget (default_memory_budget)
// is refused before it is decoded. A fitted picture is decoded at a reduced scale where the format
// allows (JPEG), then scaled to fit on the worker.
//
// One request is worked on at a time and a newer request supersedes every older one: a request
// still waiting is replaced, and the result of one already being decoded is dropped (decoding
// can't be stopped half-way, but the analysis after it is skipped). When a dropped request
// leaves the worker idle, the memory it freed goes back to the system.
//
// Threads and ownership: the owner (the user-interface thread) calls request, cancel and
// take_latest. One worker thread, owned by the loader, decodes and analyses (a superseded decode
// is stopped at the reader's next stop point); it hands results over
// only through `results_` and then calls `ready` (on the worker thread), which must do nothing but
// post a notice to the owner's thread. The pending request and `stopping_` are guarded by
// `mutex_`. The destructor stops the worker and waits for the picture it is decoding.
#pragma once

#include "engine/image_record.hpp"
#include "engine/run/concurrent_queue.hpp"
#include "engine/metrics/focus.hpp"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace sharpsift::gui {

// One picture as the 100 % view shows it.
struct LoadedPicture {
    std::uint64_t request = 0;
    std::filesystem::path path;
    QImage image;       // full size, EXIF orientation applied, 32-bit
    QImage overview;    // full size only: `image` at most OVERVIEW_SIDE pixels on its long side
    FocusMap focus;     // full size only: of `image`'s grey version, in `image`'s pixels
    std::string error;  // why it could not be read; empty on success

    static constexpr int OVERVIEW_SIDE = 2048;
};

// Where `picture`'s score was measured, in its pixels: the record's region (`decided`, scaled to
// the picture when that has another size), else the deciding tile of the picture's own focus map;
// empty when it has neither. The 100 % view, the focus map's outline and the compare view all
// open on it, as the score's tooltip names it.
QRect deciding_rect(const LoadedPicture& picture, const std::optional<DecidingRegion>& decided);

class PreviewLoader {
public:
    using Ready = std::function<void()>;
    enum class Kind { full_size, fitted };

    explicit PreviewLoader(Ready ready, Kind kind = Kind::full_size);
    ~PreviewLoader();
    PreviewLoader(const PreviewLoader&) = delete;
    PreviewLoader& operator=(const PreviewLoader&) = delete;

    // Asks for `path` (fitted into `box` for a fitted loader), superseding every earlier request;
    // returns the request's number.
    std::uint64_t request(const std::filesystem::path& path, QSize box = {});
    // Supersedes every request without making a new one.
    void cancel();
    // The result of the newest request once it is there; older results are dropped.
    std::optional<LoadedPicture> take_latest();
    std::uint64_t latest_request() const;

    // What the worker does, on the calling thread: decode reads the picture, analyse adds its
    // overview and focus map; load does both; fit reads it fitted into `box` (fit_picture,
    // picture_fit.hpp), failing when the box is no larger than the picture's margin. Read
    // errors come back in `error`; `stop` ends a read early (throws Cancelled).
    static LoadedPicture decode(const std::filesystem::path& path, const std::stop_token& stop = {});
    static void analyse(LoadedPicture& picture);
    static LoadedPicture load(const std::filesystem::path& path);
    static LoadedPicture fit(const std::filesystem::path& path, QSize box, const std::stop_token& stop = {});

private:
    void run();
    bool superseded(std::uint64_t request);
    // After a dropped request, with none waiting: hands the memory freed back to the system.
    void let_go_if_idle();

    Ready ready_;
    const Kind kind_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t latest_ = 0;                           // guarded by mutex_
    std::optional<std::filesystem::path> pending_path_;  // guarded by mutex_
    QSize pending_box_;                                  // guarded by mutex_
    std::stop_source current_stop_;                      // guarded by mutex_: the read in progress
    bool stopping_ = false;                              // guarded by mutex_
    ConcurrentQueue<LoadedPicture> results_;
    std::thread worker_;  // last: starts once everything above exists
};

}  // namespace sharpsift::gui
