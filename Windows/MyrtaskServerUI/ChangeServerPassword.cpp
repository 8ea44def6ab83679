/*
 * A small dialog that replaces the stored server password. Enter in the field and the "Change"
 * button both lead to onChange, which hashes, saves and accepts.
 */
#include "Windows/MyrtaskServerUI/ChangeServerPassword.h"

#include "Server/Foundation/PasswordHash.h"

namespace Ombrik::Talveen::UI {

namespace {

constexpr int kFieldWidth = 200;

} // namespace

ChangeServerPassword::ChangeServerPassword(Platform::WindowKit::Frame* parent)
    : Dialog("", parent), label("New Password"), cancelChoice("Cancel"), change("Change")
{
    password.setPassword(true);
    password.setPreferredSize(kFieldWidth, -1);
    password.onEnter([this] { onChange(); });
    cancelChoice.onClick([this] { cancel(); });
    change.onClick([this] { onChange(); });
    setLayout("X[%, Y[%, X[%, %]]]", {&label, &password, &cancelChoice, &change}, {8, 8, 8});
    setDefaultButton(change);
    fitToContent();
    // Loaded once, when the dialog is built; onChange replaces just the password in this copy and
    // saves it.
    configuration.load();
    password.setText("");
}

ChangeServerPassword::~ChangeServerPassword() = default;

void ChangeServerPassword::onChange()
{
    const std::string typed = password.text();
    // An empty field must stay an empty string, since hashing it would store a password.
    configuration.singleUserPassword = typed.empty() ? Foundation::String() : Foundation::hashPassword(typed);
    configuration.save();
    accept();
}

} // namespace Ombrik::Talveen::UI
