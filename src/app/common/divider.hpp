// Divider: a splitter whose handles, the bars a person drags, carry the splitter's accessible name
// ("Divider above the log"), so a screen reader names what it would move. Give the name before
// adding the widgets: each handle takes it when it is made.
//
// Threads: the user-interface thread.
#pragma once

#include <QSplitter>
#include <QSplitterHandle>

namespace sharpsift::gui {

class Divider : public QSplitter {
public:
    Divider(Qt::Orientation orientation, const QString& accessible_name, QWidget* master) : QSplitter(orientation, master) {
        setAccessibleName(accessible_name);
        setChildrenCollapsible(false);
    }

protected:
    QSplitterHandle* createHandle() override {
        QSplitterHandle* handle = QSplitter::createHandle();
        handle->setAccessibleName(accessibleName());
        return handle;
    }
};

}  // namespace sharpsift::gui
