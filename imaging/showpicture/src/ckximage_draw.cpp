// CKxImage drawing: the scaled and turned image is made from the full-size
// DIB (nearest pixel, box-filter antialiasing or grey), kept, and copied into
// the painter. Rotation uses Qt's world transform; everything else works on
// the pixels directly, so a plate-sized source is never converted whole.
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "image_layer.h"
#include "platform/notify.h"

using namespace dib;

namespace {

struct Turn {
    double sin;
    double cos;
};

// The angle in whole tenths of a degree modulo a full turn; the quarter
// turns are exact.
Turn TurnOf(double angle) {
    const int64_t tenths = static_cast<int64_t>(std::trunc(angle * 10.0)) % 3600;
    switch (tenths) {
    case 0:
        return {0.0, 1.0};
    case 900:
    case -2700:
        return {1.0, 0.0};
    case 1800:
    case -1800:
        return {0.0, -1.0};
    case 2700:
    case -900:
        return {-1.0, 0.0};
    default: {
        const double a = double(tenths) * std::numbers::pi / 1800.0;
        return {std::sin(a), std::cos(a)};
    }
    }
}

// Ink amounts to red, green, blue with the converter's weights.
void InkToRgb(uint32_t C, uint32_t M, uint32_t Y, uint32_t K, uint32_t& r, uint32_t& g,
              uint32_t& b) {
    const uint32_t c = 255 - C, m = 255 - M, y = 255 - Y, k = 255 - K;
    r = k * (226 * c + 17 * m + 12 * y) / 65536;
    g = k * (91 * c + 149 * m + 15 * y) / 65536;
    b = k * (46 * c + 73 * m + 136 * y) / 65536;
}

} // namespace

void CKxImage::GetScaledRect(dib::Rect* rect, const double* scale) const {
    if (!rect) return;
    const double s = scale ? *scale : m_Scale;
    // Mend: a size past the int32 range (the scale 4294967295.0 stored
    // before the first draw, or a huge one asked for) is limited to the
    // range; converted as it was, the result was undefined. NaN gives 0.
    const auto size = [](double v) {
        if (!(v == v)) return int32_t{0};
        return static_cast<int32_t>(
            std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
    };
    *rect = dib::Rect{0, 0, size(m_Tiff.width * s / 100.0), size(m_Tiff.length * s / 100.0)};
}

dib::Rect CKxImage::CalcRotatedRect(const dib::Rect& r, double angle) {
    const Turn t = TurnOf(angle);
    const int32_t xs[2] = {r.left, r.right}, ys[2] = {r.top, r.bottom};
    dib::Rect out{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t x : xs)
        for (int32_t y : ys) {
            const auto tx = static_cast<int32_t>(std::trunc(x * t.cos + y * t.sin));
            const auto ty = static_cast<int32_t>(std::trunc(y * t.cos - x * t.sin));
            out.left = std::min(out.left, tx);
            out.right = std::max(out.right, tx);
            out.top = std::min(out.top, ty);
            out.bottom = std::max(out.bottom, ty);
        }
    return out;
}

double CKxImage::CalcFitScale(const dib::Rect& destination, double angle) const {
    const dib::Rect r = CalcRotatedRect(dib::Rect{0, 0, m_Tiff.width, m_Tiff.length}, angle);
    const auto ratio = [](int32_t w, int32_t h) { return h == 0 ? 2147483647.0 : double(w) / h; };
    // Mend: an image rotated to no width or no height gives scale 0 (which
    // the scaling refuses) instead of a division by zero.
    if (ratio(destination.width(), destination.height()) < ratio(r.width(), r.height()))
        return r.width() ? destination.width() * 100.0 / r.width() : 0.0;
    return r.height() ? destination.height() * 100.0 / r.height() : 0.0;
}

bool CKxImage::DoAntialias(uint32_t flags, double factor, const dib::Rect& source,
                           const dib::Rect& target, bool grey, QImage& work) const {
    if (!(flags & KXDRAW_ANTIALIAS) || factor >= 1.0 || factor <= 0.0 || !m_RawLines) return false;
    const uint32_t bits = m_SourceBits;
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32) return false;
    const int tw = target.width(), th = target.height();
    if (tw <= 0 || th <= 0) return false;
    std::vector<int32_t> p;
    try {
        p.resize(std::size_t(std::max(tw, th)) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<int32_t>(i / factor);
    const int32_t block = std::max(1, p[1] - p[0]);
    const auto budget = static_cast<int32_t>(std::sqrt(double(2500000LL / (int64_t(tw) * th))));
    const int32_t s = std::max(m_SubsampleSize, budget);
    const int32_t n = std::max(1, std::min(block, s));
    const int32_t samples = n * n;
    const int32_t W = m_Tiff.width, H = m_Tiff.length;

    // Mend: sample positions are held to the image's last column and row.
    // The factor is the smaller of the two axes' and the source is clipped
    // to the image, so the last target pixels' positions can lie past the
    // image's end: they were read past the end of the row and the last line.
    std::vector<int32_t> columns(std::size_t(tw) * n);
    for (int x = 0; x < tw; ++x)
        for (int k = 0; k < n; ++k)
            columns[std::size_t(x) * n + k] = std::min(W - 1, source.left + p[x] + k * block / n);
    for (int y = 0; y < th; ++y) {
        const uint8_t* rows[64];
        std::vector<const uint8_t*> manyRows;
        const uint8_t** sampleRows = rows;
        if (n > 64) {
            manyRows.resize(n);
            sampleRows = manyRows.data();
        }
        for (int k = 0; k < n; ++k)
            sampleRows[k] =
                GetImageLine(uint32_t(std::min(H - 1, source.top + p[y] + k * block / n)));
        auto* out = reinterpret_cast<QRgb*>(work.scanLine(y));
        for (int x = 0; x < tw; ++x) {
            const int32_t* cols = &columns[std::size_t(x) * n];
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int j = 0; j < n; ++j) {
                const uint8_t* row = sampleRows[j];
                for (int i = 0; i < n; ++i) {
                    const int32_t c = cols[i];
                    switch (bits) {
                    case 1:
                        sum[0] += (row[c >> 3] >> (7 - (c & 7))) & 1;
                        break;
                    case 8:
                        sum[0] += row[c];
                        break;
                    case 24:
                        for (int b = 0; b < 3; ++b)
                            sum[b] += row[3 * c + b];
                        break;
                    default:
                        for (int b = 0; b < 4; ++b)
                            sum[b] += row[4 * c + b];
                        break;
                    }
                }
            }
            uint32_t r, g, b;
            if (bits == 1) {
                // The sums are widened: a large reduction's sum times 255
                // would wrap in 32 bits and give a wrong grey.
                r = g = b = uint32_t(255 - uint64_t{sum[0]} * 255 / samples); // a set bit is black
            } else if (bits == 8) {
                r = g = b = sum[0] / samples;
            } else if (bits == 24) {
                if (grey) {
                    r = g = b = uint32_t((uint64_t{sum[0]} + sum[1] + sum[2]) * 255 /
                                         (uint64_t(samples) * 765));
                } else {
                    r = sum[0] / samples;
                    g = sum[1] / samples;
                    b = sum[2] / samples;
                }
            } else {
                InkToRgb(sum[0] / samples, sum[1] / samples, sum[2] / samples, sum[3] / samples, r,
                         g, b);
                if (grey) r = g = b = (r + g + b) / 3;
            }
            out[x] = qRgb(int(r), int(g), int(b));
        }
    }
    return true;
}

void CKxImage::DoGreyscale(uint32_t, double factor, const dib::Rect& source,
                           const dib::Rect& target, QImage& work) const {
    const int tw = target.width(), th = target.height();
    const int32_t W = m_Tiff.width, H = m_Tiff.length;
    const auto at = [factor](int i) { return static_cast<int32_t>(i / factor + 0.5); };
    // Mend: as in DoAntialias, sample positions are held to the image's
    // last column and row; rounded up, or under the smaller factor of the
    // two axes, they were read past the end of the row and the last line.
    for (int y = 0; y < th; ++y) {
        const uint8_t* row = GetImageLine(uint32_t(std::min(H - 1, source.top + at(y))));
        auto* out = reinterpret_cast<QRgb*>(work.scanLine(y));
        for (int x = 0; x < tw; ++x) {
            const int32_t c = std::min(W - 1, source.left + at(x));
            uint32_t v;
            if (m_SourceBits == 24) {
                v = (uint32_t(row[3 * c]) + row[3 * c + 1] + row[3 * c + 2]) / 3;
            } else {
                uint32_t r, g, b;
                InkToRgb(row[4 * c], row[4 * c + 1], row[4 * c + 2], row[4 * c + 3], r, g, b);
                v = (r + g + b) / 3;
            }
            out[x] = qRgb(int(v), int(v), int(v));
        }
    }
}

QImage CKxImage::CreateScaledImage(dib::Point origin, const dib::Rect& destination, double angle,
                                   uint32_t flags, int32_t colorId) {
    dib::Rect scaled;
    GetScaledRect(&scaled, nullptr);
    const dib::Rect turned =
        CalcRotatedRect(dib::Rect{0, 0, destination.width(), destination.height()}, angle);
    const int32_t tw = std::min(turned.width(), scaled.width());
    const int32_t th = std::min(turned.height(), scaled.height());
    if (m_Scale == 0.0) {
        showpic::Debug(0, "CKxImage::CreateScaledImage ERROR: scale is zero");
        return QImage();
    }
    if (!m_Dib) return QImage();
    // An empty target has no bitmap to make.
    if (tw <= 0 || th <= 0) {
        showpic::Debug(0, "CKxImage::CreateScaledImage ERROR: failed to create hTmpBM");
        return QImage();
    }

    // The part of the image the target shows, from the origin on.
    // Mend: the source is at least one pixel each way; at an extreme zoom
    // the target's size x 100 / scale truncated to 0, and the drawing came
    // out black instead of showing the pixel under the origin enlarged.
    const int32_t W = m_Dib->width(), H = int32_t(m_Dib->rows());
    const auto sw = std::max<int32_t>(1, static_cast<int32_t>(tw * 100.0 / m_Scale));
    const auto sh = std::max<int32_t>(1, static_cast<int32_t>(th * 100.0 / m_Scale));
    const int32_t ox = std::clamp(origin.x, 0, std::max(0, W - sw));
    const int32_t oy = std::clamp(origin.y, 0, std::max(0, H - sh));
    const dib::Rect source{ox, oy, std::min(ox + sw, W), std::min(oy + sh, H)};

    const dib::Rect back = CalcRotatedRect(dib::Rect{0, 0, tw, th}, -angle);
    QImage work(tw, th, QImage::Format_RGB32);
    QImage result(std::max(1, back.width()), std::max(1, back.height()), QImage::Format_RGB32);
    // No header copy is made here (the work image is made straight in 24-bit
    // form), so either image failing is the failed bitmap.
    if (work.isNull() || result.isNull()) {
        showpic::Debug(0, "CKxImage::CreateScaledImage ERROR: failed to create hTmpBM");
        return QImage();
    }

    const dib::Rect target{0, 0, tw, th};
    const double factor = std::min(double(tw) / source.width(), double(th) / source.height());
    m_ScaledHeader = m_Dib->header();
    m_ScaledOwnColors.assign(m_Dib->colors(), m_Dib->colors() + m_Dib->colorCount());
    // Palette pictures drawn by nearest pixel keep the table index of each
    // scaled pixel, so that a later colour is shown without the full-size
    // picture (see Draw).
    QImage index;
    if (!DoAntialias(flags, factor, source, target, colorId == KXCOLOR_NONE, work)) {
        if (colorId != KXCOLOR_NONE || m_SourceBits < 24 || !m_RawLines) {
            // Nearest pixel; palette pictures show through the separation
            // table when a colour is asked for.
            const bool palette = m_Dib->bitCount() <= 8;
            std::vector<QRgb> table = ScaledColors(colorId);
            const QImage view = m_Dib->View(palette ? &table : nullptr);
            if (palette) {
                index = QImage(tw, th, QImage::Format_RGB32);
                if (index.isNull()) {
                    showpic::Debug(0, "CKxImage::CreateScaledImage ERROR: failed to create hTmpBM");
                    return QImage();
                }
                m_ScaledTable = std::move(table);
            }
            for (int y = 0; y < th; ++y) {
                const int sy = source.top + int(int64_t(y) * source.height() / th);
                auto* out = reinterpret_cast<QRgb*>(work.scanLine(y));
                auto* at = palette ? reinterpret_cast<QRgb*>(index.scanLine(y)) : nullptr;
                for (int x = 0; x < tw; ++x) {
                    const int sx = source.left + int(int64_t(x) * source.width() / tw);
                    out[x] = view.pixel(sx, sy) | 0xFF000000u;
                    if (at) at[x] = 0xFF000100u | uint32_t(view.pixelIndex(sx, sy));
                }
            }
        } else {
            DoGreyscale(flags, factor, source, target, work);
        }
    }

    // Turn the work image into the result, its turned corner at the origin.
    const Turn t = TurnOf(angle);
    const QTransform turn(t.cos, t.sin, -t.sin, t.cos, 0, 0);
    const QRectF bounds = turn.mapRect(QRectF(0, 0, tw, th));
    // A new bitmap holds zeros (black) where the turned image does not reach;
    // a new QImage holds whatever its memory held, so it is cleared to 0.
    const auto turnInto = [&](QImage& into, const QImage& from) {
        into.fill(0);
        QPainter painter(&into);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setTransform(
            QTransform(t.cos, t.sin, -t.sin, t.cos, -bounds.left(), -bounds.top()));
        painter.drawImage(QPointF(0, 0),
                          from.mirrored(flags & KXDRAW_MIRROR_X, flags & KXDRAW_MIRROR_Y));
        painter.end();
    };
    turnInto(result, work);
    if (!index.isNull()) {
        // The indices take the same turn as the colours, pixel for pixel.
        m_ScaledIndex = QImage(result.size(), QImage::Format_RGB32);
        if (!m_ScaledIndex.isNull()) turnInto(m_ScaledIndex, index);
    }
    return result;
}

std::vector<QRgb> CKxImage::ScaledColors(int32_t colorId) const {
    const bool separate = !m_Separation.empty() && m_ScaledHeader.biBitCount <= 8;
    const LogPalette palette = CreateBIPalette(
        &m_ScaledHeader, separate ? m_Separation.data() : m_ScaledOwnColors.data(), colorId);
    std::vector<QRgb> table;
    for (const PALETTEENTRY& e : palette.entries)
        table.push_back(qRgb(e.peRed, e.peGreen, e.peBlue));
    return table;
}

void CKxImage::Draw(QPainter* dc, double scale, double angle, dib::Point origin,
                    dib::Rect destination, uint32_t flags, int32_t colorId, const QBrush* brush) {
    dib::Rect image;
    GetRect(&image);
    const bool covers =
        image.width() >= destination.width() && image.height() >= destination.height();

    // Mend: the separation table is made before the scaled image, which is
    // drawn through it; made after, a new colour was shown with the table of
    // the colour before.
    if (colorId != m_SeparationColor && colorId != KXCOLOR_KEEP && !m_Info.empty()) {
        m_SeparationColor = colorId;
        CreateColorSeparationTable(colorId);
    }

    const bool changed = origin != m_Origin || scale != m_Scale || angle != m_Angle ||
                         (flags & ~KXDRAW_INVERT) != (m_Flags & ~KXDRAW_INVERT) ||
                         colorId != m_ColorId || destination.width() > m_Destination.width() ||
                         destination.height() > m_Destination.height() ||
                         ((flags & KXDRAW_ANTIALIAS) && m_SubsampleSize != m_CacheSubsampleSize);
    if (((m_Mode & KXIMAGE_KEEP_DIB) || m_Scaled.isNull()) && changed) {
        m_Scale = (flags & KXDRAW_FIT) ? CalcFitScale(destination, angle) : scale;
        m_Origin = origin;
        m_Angle = angle;
        m_Flags = flags;
        m_ColorId = colorId;
        m_Destination = destination;
        m_CacheSubsampleSize = m_SubsampleSize;
        if (m_Dib) {
            // The old scaled image goes before the new one is made, so a
            // failed scaling leaves none to be drawn under the new scale,
            // angle and origin as if it had been made for them.
            m_Scaled = QImage();
            m_ScaledIndex = QImage();
            m_Scaled = CreateScaledImage(origin, destination, angle, flags, colorId);
            if (m_Scaled.isNull())
                plat::message_box("Failed to create scaled image", "showpicture.dll",
                                  plat::kMbOk | plat::kMbIconError);
            // Without the kept DIB the full-size image goes, whether or not
            // the scaled one could be made.
            if (!(m_Mode & KXIMAGE_KEEP_DIB)) {
                m_Dib.reset();
                m_pBits = nullptr;
            }
        }
    }
    // The colour table is loaded into the scaled image at every draw: a
    // palette picture whose colour changed since its scaled image was made
    // (which, without the kept DIB, is not made again) is re-tinted from its
    // kept table indices, so the new colour is shown and not the old one.
    if (!m_Scaled.isNull() && !m_ScaledIndex.isNull() && m_ScaledIndex.size() == m_Scaled.size()) {
        std::vector<QRgb> table = ScaledColors(colorId);
        if (table != m_ScaledTable) {
            for (int y = 0; y < m_Scaled.height(); ++y) {
                const auto* at = reinterpret_cast<const QRgb*>(m_ScaledIndex.constScanLine(y));
                auto* out = reinterpret_cast<QRgb*>(m_Scaled.scanLine(y));
                for (int x = 0; x < m_Scaled.width(); ++x) {
                    if (qGreen(at[x]) != 1) continue;
                    const uint32_t i = uint32_t(qBlue(at[x]));
                    out[x] = (i < table.size() ? table[i] : 0u) | 0xFF000000u;
                }
            }
            m_ScaledTable = std::move(table);
        }
    }
    if (m_Scaled.isNull() || !dc) return;

    if ((flags & KXDRAW_FILL) && brush)
        dc->fillRect(
            QRect(destination.left, destination.top, destination.width(), destination.height()),
            *brush);
    dib::Rect scaledRect;
    GetScaledRect(&scaledRect, nullptr);
    const dib::Rect drawn = CalcRotatedRect(scaledRect, angle);
    int32_t x = destination.left, y = destination.top;
    if (flags & KXDRAW_CENTRE) {
        if (drawn.width() < destination.width()) x += (destination.width() - drawn.width()) / 2;
        if (drawn.height() < destination.height()) y += (destination.height() - drawn.height()) / 2;
    }
    // Mend: the scaled image already starts at the origin point, so a panned
    // window is taken from its corner; taken from the origin point again,
    // the window lay that far past the image's start (or past its end).
    const QSize size = (flags & KXDRAW_PAN) ? QSize(destination.width(), destination.height())
                                            : QSize(drawn.width(), drawn.height());
    const QRect area(QPoint(x, y), size);
    const QRect part = QRect(QPoint(0, 0), size) & m_Scaled.rect();
    dc->save();
    dc->setCompositionMode(QPainter::CompositionMode_Source);
    if (flags & KXDRAW_INVERT) {
        dc->fillRect(QRect(QPoint(x, y), QSize(drawn.width(), drawn.height())), Qt::white);
        QImage inverted = m_Scaled.copy(part);
        inverted.invertPixels();
        dc->drawImage(area.topLeft(), inverted);
    } else {
        // White under an image that does not cover the destination, as the
        // copy that ANDs onto white leaves it.
        if (!covers) dc->fillRect(area, Qt::white);
        dc->drawImage(area.topLeft(), m_Scaled, part);
    }
    dc->restore();
}

void CKxImage::ClientToImage(dib::Point* point, int addOrigin) const {
    if (!point) return;
    const double s = m_Scale / 100.0;
    if (s == 0.0) {
        *point = dib::Point{m_Tiff.width, m_Tiff.length};
        return;
    }
    int32_t x = static_cast<int32_t>(std::trunc(point->x / s));
    int32_t y = static_cast<int32_t>(std::trunc(point->y / s));
    if (addOrigin) {
        x += m_Origin.x;
        y += m_Origin.y;
    }
    point->x = std::min(x, m_Tiff.width - 1);
    point->y = std::min(y, m_Tiff.length - 1);
}

void CKxImage::GetDensity(dib::Point point, int* channels, double* values) const {
    if (!channels) return;
    *channels = 0;
    if (!m_RawLines || !values || point.x < 0 || point.y < 0 || m_Info.size() < kInfoHeaderSize)
        return;
    const auto& h = reinterpret_cast<const BITMAPINFO*>(m_Info.data())->bmiHeader;
    const int32_t W = m_Tiff.width, H = m_Tiff.length;
    const auto w = static_cast<int32_t>(std::lround(h.biXPelsPerMeter * 0.001));
    const auto hgt = static_cast<int32_t>(std::lround(h.biYPelsPerMeter * 0.001));
    const int32_t x0 = std::clamp(point.x - w / 2, 0, W - 1),
                  x1 = std::clamp(point.x + w / 2, 0, W - 1);
    const int32_t y0 = std::clamp(point.y - hgt / 2, 0, H - 1),
                  y1 = std::clamp(point.y + hgt / 2, 0, H - 1);
    if (x1 <= x0 || y1 <= y0) return;
    const double count = double(x1 - x0) * (y1 - y0);
    int n = 0;
    switch (m_SourceBits) {
    case 1:
    case 8:
        n = 1;
        break;
    case 24:
        n = 3;
        break;
    case 32:
        n = 4;
        break;
    default:
        return;
    }
    double sums[4] = {0, 0, 0, 0};
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* row = GetImageLine(uint32_t(y));
        for (int32_t x = x0; x < x1; ++x) {
            if (m_SourceBits == 1)
                sums[0] += (row[x >> 3] >> (7 - (x & 7))) & 1;
            else
                for (int c = 0; c < n; ++c)
                    sums[c] += row[std::size_t(x) * n + c];
        }
    }
    for (int c = 0; c < n; ++c)
        values[c] = m_SourceBits == 1 ? sums[c] / count : sums[c] / count / 255.0;
    *channels = n;
}
