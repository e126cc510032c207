#pragma once
// Shared set-up of the fuzz targets: an offscreen application for the readers
// that live on Qt objects, and the input as text the way answers are decoded.

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace naxfuzz {

inline void ensureApp()
{
    if (qApp) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "nax_fuzz";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

inline QString text(const uint8_t* data, size_t size) { return QString::fromUtf8(bytes(data, size)); }

}  // namespace naxfuzz
