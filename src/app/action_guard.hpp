// The application's handler for failing actions.
//
// Button actions and other callbacks let their exceptions escape on purpose: the action stops
// where it failed, the failure is reported on standard error, and the window carries on. Every
// connection goes through guarded(), so no exception ever unwinds through Qt's own frames;
// Application::notify is the backstop for event handlers.
//
// Threads: the user-interface thread only.
#pragma once

#include <QApplication>

#include <exception>
#include <iosfwd>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sharpsift::gui {

// Writes "Exception in action: {what}" and a line break to the failure stream.
void report_failure(std::string_view what);
void report_current_exception();

// The stream failures go to (standard error unless a test redirects it).
std::ostream& failure_stream();
void set_failure_stream(std::ostream* stream);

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
