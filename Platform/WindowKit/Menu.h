#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace Ombrik::Platform::WindowKit {

// A pop-up menu: entries with mnemonics ("&" or "_"), separators, one bold default entry.
class Menu
{
public:
    Menu();
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // The entry's index.
    int addItem(const std::string& text, std::function<void()> action, bool isDefault = false);
    void addSeparator();
    void setItemEnabled(int index, bool enabled);
    // Shows the menu at the pointer; entries act when chosen.
    void popup();
    // What choosing the entry does, from code.
    void activate(int index);

    GtkWidget* gtk() const { return menu; }

private:
    GtkWidget* menu;
};

} // namespace Ombrik::Platform::WindowKit
