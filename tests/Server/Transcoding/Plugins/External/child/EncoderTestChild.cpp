// A stand-in for the Vorkast program that speaks the atom protocol, for the client's and the
// element's tests. Usage: EncoderTestChild <record-file> <mode>
//   Every atom read is recorded as one line "<pid> <type> <stream> [<detail>]" in the file.
//   mode "serve":    input atoms are acknowledged and come back as output atoms with the same
//                    bytes, caps "video/x-h264" and the input's segment; an end of stream is
//                    answered with one;
//   mode "hold-eos": the same, but an end of stream is never answered;
//   mode "exit:N":   ends at once with exit code N.
// Stream names steer single streams: "noack-…" gets no answer at all, "refuse-…" is closed
// by the child at its first input (as Vorkast does when its encoder fails). A CloseStreamAtom
// for "exit:N" ends the child with code N, for "signal:N" raises signal N.
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/CloseStreamAtom.h"
#include "External/Common/ForceKeyFrameAtom.h"
#include "External/Common/Frames.h"
#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::External;

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n";
}

namespace {

std::ofstream record;

void note(const Atom& atom, const std::string& detail = std::string())
{
    record << ::getpid() << ' ' << atom.type() << ' ' << atom.streamName();
    if (!detail.empty())
        record << ' ' << detail;
    record << std::endl;
}

bool send(Atom& atom)
{
    std::vector<char> frame = Frames::make(atom);
    return Frames::writeFully(1, frame.data(), frame.size());
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    record.open(argv[1], std::ios::app);
    const std::string mode = argv[2];
    if (startsWith(mode, "exit:"))
        return std::atoi(mode.c_str() + 5);
    gst_init(nullptr, nullptr);
    SharedMemoryManager::instance();

    // Output atoms keep their shared-memory blocks until the child ends.
    std::vector<AtomPtr> kept;
    std::vector<char> body;
    try
    {
        while (Frames::readBody(0, body))
        {
            AtomPtr atom = Frames::parse(body);
            if (!atom)
                continue;
            const std::string& name = atom->streamName();
            switch (atom->type())
            {
            case Atom::InputData:
            {
                auto& input = static_cast<InputDataAtom&>(*atom);
                gchar* settings = input.settings() ? gst_structure_to_string(input.settings()) : nullptr;
                note(*atom, settings ? settings : "-");
                g_free(settings);
                if (startsWith(name, "noack-"))
                    break;
                AtomPtr accepted(new InputAcceptedAtom(name, atom->id()));
                send(*accepted);
                if (startsWith(name, "refuse-"))
                {
                    AtomPtr close(new CloseStreamAtom(name));
                    send(*close);
                    break;
                }
                AtomPtr output(new OutputDataAtom(
                    name, gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"),
                    &input.segment(), input.buffer() ? gst_buffer_ref(input.buffer()) : nullptr));
                send(*output);
                kept.push_back(output);
                break;
            }
            case Atom::ForceKeyFrame:
                note(*atom, std::to_string(static_cast<ForceKeyFrameAtom&>(*atom).runningTime()));
                break;
            case Atom::EndOfStream:
            {
                note(*atom);
                if (mode == "hold-eos" || startsWith(name, "noack-"))
                    break;
                AtomPtr end(new EndOfStreamAtom(name));
                send(*end);
                break;
            }
            case Atom::CloseStream:
                note(*atom);
                if (startsWith(name, "exit:"))
                    std::_Exit(std::atoi(name.c_str() + 5));
                if (startsWith(name, "signal:"))
                {
                    const int number = std::atoi(name.c_str() + 7);
                    ::signal(number, SIG_DFL);
                    ::raise(number);
                }
                break;
            default:
                note(*atom);
                break;
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "%s\n", e.displayText().c_str());
        return 3;
    }
    return 0;
}
