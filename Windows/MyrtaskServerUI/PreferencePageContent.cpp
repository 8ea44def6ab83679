/*
 * Holds the text and number rules of the settings pages as free functions without widgets, plus
 * the helper that moves their server calls off the calling thread. The functions keep no state
 * between calls; the pages pass in values and apply the results themselves.
 */
#include "Windows/MyrtaskServerUI/PreferencePageContent.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <regex>

namespace Ombrik::Talveen::UI::PreferencePageContent {

using Networking::PortMapping::PortMappingState;

namespace {

// A callback over a task without a target object.
class TaskImpl : public Foundation::Callback<void>::Impl
{
public:
    explicit TaskImpl(std::function<void()> task) : task(std::move(task)) {}
    void call() override { task(); }
    bool hasTarget() const override { return false; }
    const std::type_info& targetType() const override { return typeid(void); }
    void* target() const override { return nullptr; }
    // There is no target whose lifetime could end, so locking always succeeds and unlocking has
    // nothing to undo.
    bool lockTarget() const override { return true; }
    void unlockTarget() const override {}

private:
    const std::function<void()> task;
};

} // namespace

std::string pinText(const std::string& pin)
{
    if (pin.size() != 9)
        return "n/a";
    return pin.substr(0, 3) + " " + pin.substr(3, 3) + " " + pin.substr(6, 3);
}

bool validatePort(int port, std::string& message)
{
    if (port >= 1024 && port <= 55000)
        return true;
    message = "Port must be an integer value in range from 1024 to 55000";
    return false;
}

PortText parsePortText(const std::string& text)
{
    PortText read;
    for (char c : text)
        if (c < '0' || c > '9')
            read.invalid = true;
    // At most nine digits, so the number always fits.
    static const std::regex number(R"(\d{1,9}|\d{1,3}(,\d{3}){1,2})");
    // The longest match, "999,999,999", has 11 characters, so longer text is refused before the
    // regex runs. "12,345" becomes 12345 with invalid set because of the comma; "12,34" does not
    // match and leaves 0.
    if (text.size() <= 11 && std::regex_match(text, number))
    {
        std::string digits;
        for (char c : text)
            if (c != ',')
                digits += c;
        read.number = std::stoi(digits);
    }
    return read;
}

RemoteStatus remoteStatus(const Network::ServerStateItem* server, const PortMappingState* mapping)
{
    RemoteStatus status;
    // A stopped server takes precedence over any mapping text. With no mapping and no stopped
    // server, the text stays empty and the help hidden.
    if (server && server->state() == Network::BaseServer::eServerStopped)
        status.text = "Server Not Running";
    else if (!mapping)
        return status;
    else
        status.text = mapping->getDescription().str();
    status.helpVisible = mapping && mapping->getStatus() == PortMappingState::MAPPING_SUCCEEDED_DOUBLE_NAT;
    return status;
}

void runInBackground(std::function<void()> task)
{
    try
    {
        Foundation::AsyncExecutor::instance()->execute(
            Foundation::Callback<void>(Foundation::AutoPtr<Foundation::Callback<void>::Impl>(new TaskImpl(task))));
        // Leaves before the inline call below, so a queued task is not run a second time.
        return;
    }
    catch (...)
    {
    }
    // Still callable, because TaskImpl was given a copy. Here the caller waits for the task, and
    // an exception from it reaches the caller.
    task();
}

} // namespace Ombrik::Talveen::UI::PreferencePageContent
