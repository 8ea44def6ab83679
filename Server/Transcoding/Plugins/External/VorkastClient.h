#pragma once

// The process-wide Vorkast client (Ombrik::Talveen::External::Client).

// Starts the client and its first Vorkast program: the program in the main program's own
// folder, with its log file "vorkast.log" in the Logs folder and its GStreamer registry in
// "Cache/Vorkast" of the data folder. Writes to a pipe whose program has ended fail from now
// on instead of ending this process (SIGPIPE is ignored). Nothing when a client runs already.
void vorkast_client_start();

// An ending program is no longer answered with a restart.
void vorkast_client_set_stopping();

// Stops the program and destroys the client; no element may use it afterwards.
void vorkast_client_shutdown();

namespace Ombrik {
namespace Talveen {
namespace External {

// The program's name beside the Resources folder.
constexpr const char* VorkastProgramName = "../Vorkast";

} // namespace External
} // namespace Talveen
} // namespace Ombrik
