// What the Windows launcher and its control window share.
#pragma once

namespace qv::web {

// Ends the tool at once, as the end of a process does elsewhere: no
// destructor runs while the server and the links' threads are still busy.
[[noreturn]] void end_process(unsigned status);

}  // namespace qv::web
