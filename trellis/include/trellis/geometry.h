// Points and rectangles in logical pixels, held as 32-bit floats.
#pragma once

namespace trellis {

struct Point {
    float x = 0.0f;
    float y = 0.0f;

    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    float width = 0.0f;
    float height = 0.0f;

    friend bool operator==(const Size&, const Size&) = default;
};

// x and y are measured from the top-left corner of the parent item.
struct Rect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;

    bool empty() const { return !(width > 0.0f) || !(height > 0.0f); }
    // Right and bottom edges are outside, so neighbouring rectangles never both contain a point.
    bool contains(Point p) const {
        return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
    }
    Rect translated(float dx, float dy) const { return Rect{x + dx, y + dy, width, height}; }
    Rect intersected(const Rect& other) const;

    friend bool operator==(const Rect&, const Rect&) = default;
};

} // namespace trellis
