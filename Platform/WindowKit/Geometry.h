/*
 * Plain integer size and rectangle values that start at zero and compare equal field by field.
 */
#pragma once

namespace Ombrik::Platform::WindowKit {

struct Size
{
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

} // namespace Ombrik::Platform::WindowKit
