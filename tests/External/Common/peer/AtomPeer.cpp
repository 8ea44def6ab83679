// The far end of the encoder protocol for the tests and the benchmark, in its own process:
//   echo      writes every atom it reads back (data atoms through its own shared memory) and
//             keeps them until its input ends, so that their blocks stay valid;
//   ack       answers every data atom with its acknowledgement;
//   first-id  prints the id of the first atom it makes;
//   sink      reads raw bytes until the end of input, then writes one byte.
#include "External/Common/Frames.h"
#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/OutputAcceptedAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::External;

// Under LeakSanitizer: GLib's library constructor keeps a block for the life of the process,
// which would turn every exit status of this program into a leak report's.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n";
}

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "echo";
    gst_init(nullptr, nullptr);
    SharedMemoryManager::instance();
    try
    {
        if (mode == "first-id")
        {
            AtomPtr atom(new OutputDataAtom("s", nullptr, nullptr, nullptr));
            std::cout << atom->id() << std::endl;
            return 0;
        }
        if (mode == "sink")
        {
            std::vector<char> chunk(1 << 20);
            while (read(0, chunk.data(), chunk.size()) > 0)
            {
            }
            char done = 1;
            return Frames::writeFully(1, &done, 1) ? 0 : 1;
        }
        std::vector<AtomPtr> kept;
        std::vector<char> body;
        while (Frames::readBody(0, body))
        {
            AtomPtr atom = Frames::parse(body);
            if (!atom)
                return 3;
            AtomPtr reply = atom;
            if (mode == "ack")
            {
                if (atom->type() == Atom::InputData)
                    reply = new InputAcceptedAtom(atom->streamName(), atom->id());
                else if (atom->type() == Atom::OutputData)
                    reply = new OutputAcceptedAtom(atom->streamName(), atom->id());
                else
                    continue;
            }
            std::vector<char> frame = Frames::make(*reply);
            if (!Frames::writeFully(1, frame.data(), frame.size()))
                return 4;
            if (mode == "echo")
                kept.push_back(reply);
        }
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << e.displayText() << std::endl;
        return 2;
    }
    return 0;
}
