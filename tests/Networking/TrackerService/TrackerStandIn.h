#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ombrik::TestSupport {

// A tracker on a random 127.0.0.0/8 address, HTTP on port 1112 and HTTPS on 1113 (under the
// given TLS server context, else the process's default one): records each POST body and answers from a script
// by method name, "{\"errorCode\":0}" by default.
class TrackerStandIn
{
public:
    struct Reply
    {
        int status = 200;
        std::string contentType = "application/json";
        std::string body = "{\"errorCode\":0}";
    };
    struct Request
    {
        bool secure;
        std::string path;
        std::string body;
        std::string method; // the body's "name"
    };

    explicit TrackerStandIn(Poco::Net::Context::Ptr context = nullptr);
    ~TrackerStandIn();

    const std::string& host() const { return address; }
    void script(const std::string& method, const Reply& reply);
    // While held, requests wait for release (or the stand-in's end) before their reply.
    void hold(bool held);
    std::vector<Request> requests();
    // Requests now waiting in hold.
    int waiting();

private:
    class Handler;
    class Factory;
    Reply replyFor(const std::string& method);

    std::string address;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    bool ending = false;
    int holding = 0;
    std::map<std::string, Reply> replies;
    std::vector<Request> recorded;
    std::unique_ptr<Poco::Net::HTTPServer> plain;
    std::unique_ptr<Poco::Net::HTTPServer> secure;
};

// The tracker configuration over HTTP on 127.0.0.1: a document naming the given tracker
// addresses and version lists, looked at on every use. Each set gives a newer document.
class TrackerConfigurationStandIn
{
public:
    TrackerConfigurationStandIn();
    ~TrackerConfigurationStandIn();
    // "host:port", for TrackerConfigurationHost.
    std::string host() const;
    void set(const std::vector<std::string>& trackers, const std::string& blackList = "");

private:
    class Handler;
    class Factory;
    std::mutex mutex;
    std::string lastModified;
    std::string body;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int port = 0;
};

} // namespace Ombrik::TestSupport
