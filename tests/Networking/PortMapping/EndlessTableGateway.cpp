/*
 * Runs a small Python UPnP gateway as a child process and lets a test learn how many table entries
 * a client has asked it for. The constructor picks a loopback address, writes the script into a
 * fresh temporary folder, starts it and waits until the script reports its HTTP port through a
 * file in that folder; ready() turns true with that port. entriesAsked() then fetches the script's
 * counter over HTTP. The destructor ends the process before it deletes the folder. When a step of
 * the start fails, the port stays 0, so a test must check ready() before it uses the gateway.
 */
#include "tests/Networking/PortMapping/EndlessTableGateway.h"

#include "tests/support/WaitFor.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// Takes the address and the port file's path as arguments. A table entry's port is 20000 + index %
// 20000: index 0 gives 20000, 19999 gives 39999 and 20000 gives 20000 again, so a client that
// walks the table gets a valid port at any index and no end. Added mappings are kept by external
// port for GetSpecificPortMappingEntry and do not show up in the walk. The port file is written
// under another name and then renamed, so a reader cannot see half a number, and by then both
// sockets are bound.
const char kScript[] = R"PY(
import http.server, socket, sys, threading
host, port_file = sys.argv[1], sys.argv[2]
service = 'urn:schemas-upnp-org:service:WANIPConnection:1'
asked = [0]
added = {}
description = '''<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>stand-in</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>'''

def value(body, name):
    start = body.find('<' + name + '>')
    end = body.find('</' + name + '>')
    return body[start + len(name) + 2:end] if start >= 0 and end > start else ''

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, body, kind='text/xml'):
        data = body.encode()
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer(str(asked[0]) if self.path == '/count' else description, 'text/plain' if self.path == '/count' else 'text/xml')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0'))).decode()
        action = self.headers.get('SOAPAction', '').strip('"').split('#')[-1]
        fields = ''
        if action == 'GetStatusInfo':
            fields = '<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>10</NewUptime>'
        elif action == 'GetExternalIPAddress':
            fields = '<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>'
        elif action == 'GetGenericPortMappingEntry':
            asked[0] += 1
            index = int(value(body, 'NewPortMappingIndex') or '0')
            fields = ('<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort><NewProtocol>TCP</NewProtocol>'
                      '<NewInternalPort>%d</NewInternalPort><NewInternalClient>10.9.9.9</NewInternalClient><NewEnabled>1</NewEnabled>'
                      '<NewPortMappingDescription>other</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>'
                      % (20000 + index % 20000, 20000 + index % 20000))
        elif action == 'AddPortMapping':
            added[value(body, 'NewExternalPort')] = (value(body, 'NewInternalClient'), value(body, 'NewInternalPort'))
        elif action == 'GetSpecificPortMappingEntry':
            client, port = added.get(value(body, 'NewExternalPort'), ('', '0'))
            fields = ('<NewInternalPort>%s</NewInternalPort><NewInternalClient>%s</NewInternalClient><NewEnabled>1</NewEnabled>'
                      '<NewPortMappingDescription>x</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>' % (port, client))
        self.answer('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                    's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%sResponse xmlns:u="%s">%s'
                    '</u:%sResponse></s:Body></s:Envelope>' % (action, service, fields, action))
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer((host, 0), Handler)
ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.bind((host, 1900))
def search():
    while True:
        data, sender = ssdp.recvfrom(2048)
        if data.startswith(b'M-SEARCH'):
            ssdp.sendto(('HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n'
                         'USN: uuid:stand-in::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n'
                         'LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n' % (host, server.server_address[1])).encode(), sender)
threading.Thread(target=search, daemon=True).start()
with open(port_file + '.tmp', 'w') as out:
    out.write(str(server.server_address[1]))
import os
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
)PY";

} // namespace

EndlessTableGateway::EndlessTableGateway()
{
    std::random_device seed;
    std::mt19937 random(seed());
    host = "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
           std::to_string(1 + random() % 250);
    // mkdtemp() writes the chosen name over the six X in place, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/ombrik-upnp-stand-in-XXXXXX";
    if (!::mkdtemp(pattern))
        return;
    // Set after mkdtemp() has succeeded, because the destructor takes a folder that is not empty
    // as one to delete.
    folder = pattern;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the child opens it.
    std::ofstream(folder + "/gateway.py") << kScript;
    const std::string script = folder + "/gateway.py", portFile = folder + "/port";
    // If python3 cannot be started, the child leaves through _exit(), which skips the exit
    // handlers and buffered output it inherited from the test process.
    pid = ::fork();
    if (pid == 0) {
        ::execlp("python3", "python3", script.c_str(), host.c_str(), portFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        return;
    Ombrik::TestSupport::waitFor([&] {
        // The file is opened anew at each poll. While it does not exist, the read fails and
        // httpPort stays 0.
        std::ifstream in(portFile);
        in >> httpPort;
        // A child that has already ended, for example because python3 is missing, stops the wait
        // early with httpPort still 0.
        return httpPort > 0 || ::waitpid(pid, nullptr, WNOHANG) == pid;
    }, 30000);
}

EndlessTableGateway::~EndlessTableGateway()
{
    // The test for a positive pid matters: kill() with -1 would signal every process this user may
    // signal. The wait after SIGTERM reaps the child and makes sure that it no longer uses the
    // folder.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    if (!folder.empty())
        std::system(("rm -rf " + folder).c_str());
}

int EndlessTableGateway::entriesAsked() const
{
    try {
        Poco::Net::HTTPClientSession session(host, static_cast<Poco::UInt16>(httpPort));
        // A script that accepts the connection but does not answer ends in a Poco timeout
        // exception after ten seconds, and so in -1, instead of a hanging test.
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/count");
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        // An empty body leaves the -1 in place, since the extraction then fails before it stores
        // anything.
        int count = -1;
        body >> count;
        return count;
    } catch (const Poco::Exception&) {
        return -1;
    }
}
