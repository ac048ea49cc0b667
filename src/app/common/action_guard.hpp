// The application's handler for failing actions.
//
// Button actions and other callbacks let their exceptions escape on purpose: the action stops
// where it failed, the failure is reported on standard error (and, through the failure listener,
// as one plain line in the window's log pane), and the window carries on. Every connection goes
// through guarded(), so no exception ever unwinds through Qt's own frames; Application::notify is
// the backstop for event handlers.
//
// Threads: the user-interface thread only.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sharpsift::gui {

// A failure that has a plainer line for the person at the window than its technical text:
// standard error gets what(), the log pane the explanation.
class ExplainedFailure : public std::runtime_error {
public:
    ExplainedFailure(const std::string& technical, std::string explanation)
        : std::runtime_error(technical), explanation_(std::move(explanation)) {}
    const std::string& explanation() const { return explanation_; }

private:
    std::string explanation_;
};

// Writes "Exception in action: {what}" and a line break to the failure stream, and passes
// `explanation` (or `what` when it is empty) to the failure listener as one line.
void report_failure(std::string_view what, std::string_view explanation = {});
void report_current_exception();

// The stream failures go to (standard error unless a test redirects it).
std::ostream& failure_stream();
void set_failure_stream(std::ostream* stream);

// Receives every reported failure as one line, without a line break (the window logs it).
using FailureListener = std::function<void(const std::string& line)>;
void set_failure_listener(FailureListener listener);

// Wraps a callable so that whatever it throws is reported instead of propagated. Signal arguments
// the callable does not take are dropped, as Qt does for slots.
template <class F>
auto guarded(F&& action) {
    return [action = std::forward<F>(action)](auto&&... args) mutable {
        try {
            if constexpr (std::is_invocable_v<F&, decltype(args)...>) {
                action(std::forward<decltype(args)>(args)...);
            } else {
                action();
            }
        } catch (...) {
            report_current_exception();
        }
    };
}

class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace sharpsift::gui
