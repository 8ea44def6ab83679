#pragma once

#include <string>

#include <sys/types.h>

// A UPnP gateway on a random 127.0.0.0/8 address (python3): answers the SSDP search on its
// port 1900, serves its description and the WANIPConnection actions, and has a port-mapping
// table that never rejects an index. "/count" tells how many entries were asked for.
class EndlessTableGateway
{
public:
    EndlessTableGateway();
    ~EndlessTableGateway();

    bool ready() const { return httpPort > 0; }
    const std::string& address() const { return host; }
    // How many GetGenericPortMappingEntry requests came; -1 when it could not be read.
    int entriesAsked() const;

private:
    std::string host;
    std::string folder;
    int httpPort = 0;
    pid_t pid = -1;
};
