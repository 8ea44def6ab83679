#pragma once

#include "Platform/WindowKit/Widget.h"

#include <string>

namespace Ombrik::Platform::WindowKit {

// Pages behind tabs.
class Tabs : public Widget
{
public:
    Tabs();
    void addPage(const std::string& title, Widget& page);
    int currentPage() const;
    void setCurrentPage(int page);
};

// A bar that shows a fraction from 0 to 1.
class ProgressBar : public Widget
{
public:
    ProgressBar();
    void setFraction(double fraction);
    double fraction() const;
};

} // namespace Ombrik::Platform::WindowKit
