/*
 * Asks the user through modal GTK dialogs, or through replacement functions when they are set.
 * show and choose first copy their hooks under one shared mutex and call the copies after
 * releasing it, so a hook may itself set hooks or open another box. Without an answerer they run a
 * nested main loop until the dialog is answered, then destroy it and turn the response into an
 * Answer or a path.
 */
#include "Platform/WindowKit/MessageBox.h"

#include "Platform/WindowKit/Frame.h"

#include <gtk/gtk.h>

#include <mutex>

namespace Ombrik::Platform::WindowKit {

namespace {

// Guards the three hooks below; held only to copy or replace them, never while one runs.
std::mutex hooksMutex;
MessageBox::Answerer messageAnswerer;
MessageBox::Presenter messagePresenter;
FolderChooser::Answerer folderAnswerer;

GtkMessageType typeOf(MessageBox::Icon icon)
{
    switch (icon)
    {
    case MessageBox::Icon::Information:
        return GTK_MESSAGE_INFO;
    case MessageBox::Icon::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageBox::Icon::Error:
        return GTK_MESSAGE_ERROR;
    case MessageBox::Icon::Question:
        return GTK_MESSAGE_QUESTION;
    case MessageBox::Icon::None:
        break;
    }
    return GTK_MESSAGE_OTHER;
}

GtkWindow* windowOf(const Frame* owner)
{
    return owner ? GTK_WINDOW(owner->gtk()) : nullptr;
}

} // namespace

MessageBox::Answer MessageBox::show(const Request& request)
{
    Answerer answerer;
    Presenter presenter;
    {
        std::lock_guard<std::mutex> lock(hooksMutex);
        answerer = messageAnswerer;
        presenter = messagePresenter;
    }
    if (answerer)
        return answerer(request);

    // The text is an argument to "%s" and not the format itself, so a percent sign in it is shown
    // as it stands.
    GtkWidget* dialog = gtk_message_dialog_new(windowOf(request.owner), GTK_DIALOG_MODAL, typeOf(request.icon),
                                               GTK_BUTTONS_NONE, "%s", request.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    struct Choice
    {
        const char* label;
        Answer answer;
    };
    // The buttons in the order they are added; the last one is also what closing the box answers.
    std::vector<Choice> choices;
    switch (request.buttons)
    {
    case Buttons::Ok:
        choices = {{"_OK", Answer::Ok}};
        break;
    case Buttons::YesNo:
        choices = {{"_Yes", Answer::Yes}, {"_No", Answer::No}};
        break;
    case Buttons::RetryCancel:
        choices = {{"_Retry", Answer::Retry}, {"_Cancel", Answer::Cancel}};
        break;
    }
    // The Answer values, 0 to 4, serve as response ids. GTK's own ids, such as the one for a
    // closed window, are negative, so the two cannot be confused.
    for (const Choice& choice : choices)
        gtk_dialog_add_button(GTK_DIALOG(dialog), choice.label, static_cast<gint>(choice.answer));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(request.defaultAnswer));
    // A focused button takes Enter itself, so the default button gets the focus as well. The
    // lookup gives null when defaultAnswer is not among the buttons, for instance Ok in a YesNo
    // box.
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), static_cast<gint>(request.defaultAnswer)))
        gtk_widget_grab_focus(button);
    // The signal gets the address of the local copy, which stays valid because the dialog is run
    // and destroyed before this function returns.
    if (presenter)
        g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget* shown, gpointer data) {
                             (*static_cast<Presenter*>(data))(shown);
                         }),
                         &presenter);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // A response that matches no button falls through: a YesNo box then answers No, a RetryCancel
    // box Cancel.
    for (const Choice& choice : choices)
        if (response == static_cast<gint>(choice.answer))
            return choice.answer;
    // Closed without a button.
    return choices.size() == 1 ? Answer::Ok : choices.back().answer;
}

// A box already open is not affected, since show reads the hooks once at its start.
void MessageBox::setAnswerer(Answerer answerer)
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    messageAnswerer = std::move(answerer);
}

void MessageBox::setPresenterForTesting(Presenter presenter)
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    messagePresenter = std::move(presenter);
}

// An answerer's result is returned unchanged. Otherwise only GTK_RESPONSE_ACCEPT gives a path; any
// other response leaves the result empty.
std::string FolderChooser::choose(const Frame* owner, const std::string& title, const std::string& startFolder)
{
    Answerer answerer;
    {
        std::lock_guard<std::mutex> lock(hooksMutex);
        answerer = folderAnswerer;
    }
    if (answerer)
        return answerer(title, startFolder);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), windowOf(owner), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    if (!startFolder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), startFolder.c_str());
    std::string chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT)
    {
        gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // A folder without a local path (a GVFS location) comes as its URI.
        if (!folder)
            folder = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
        // Both getters return a string that must be freed here, or null, which leaves the result
        // empty.
        if (folder)
        {
            chosen = folder;
            g_free(folder);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

void FolderChooser::setAnswerer(Answerer answerer)
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    folderAnswerer = std::move(answerer);
}

} // namespace Ombrik::Platform::WindowKit
