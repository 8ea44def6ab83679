#pragma once

#include <functional>
#include <string>

namespace Ombrik::Platform::WindowKit {

class Frame;

// Modal message boxes and the folder chooser. Tests replace what the user would answer.
class MessageBox
{
public:
    enum class Buttons
    {
        Ok,
        YesNo,
        RetryCancel
    };
    enum class Icon
    {
        None,
        Information,
        Warning,
        Error,
        Question
    };
    enum class Answer
    {
        Ok,
        Yes,
        No,
        Retry,
        Cancel
    };

    struct Request
    {
        const Frame* owner = nullptr;
        std::string title;
        std::string text;
        Buttons buttons = Buttons::Ok;
        Icon icon = Icon::None;
        // The button that Enter presses, one of those the buttons offer.
        Answer defaultAnswer = Answer::Ok;
    };

    // Shows the box and waits for the answer (closing it answers No, Cancel or Ok).
    static Answer show(const Request& request);

    // Every box is answered by answerer instead of shown; an empty one restores the boxes.
    using Answerer = std::function<Answer(const Request&)>;
    static void setAnswerer(Answerer answerer);

    // For tests: how a shown box answers once it is up (the answerer is not asked).
    using Presenter = std::function<void(void* gtkDialog)>;
    static void setPresenterForTesting(Presenter presenter);
};

// Asks for a folder: its path, or its URI when it has no local path; empty when the user
// cancels. Replaceable like the message boxes.
class FolderChooser
{
public:
    static std::string choose(const Frame* owner, const std::string& title, const std::string& startFolder = "");

    using Answerer = std::function<std::string(const std::string& title, const std::string& startFolder)>;
    static void setAnswerer(Answerer answerer);
};

} // namespace Ombrik::Platform::WindowKit
