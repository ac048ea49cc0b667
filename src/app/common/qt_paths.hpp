// Conversions between std::filesystem::path and QString that keep every file name intact
// (wide strings on Windows, the local 8-bit encoding elsewhere).
#pragma once

#include <QFile>
#include <QString>

#include <filesystem>

namespace sharpsift::gui {

inline QString to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

inline std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

}  // namespace sharpsift::gui
