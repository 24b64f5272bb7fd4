#pragma once
// A 30-second monitor loop of a POS program in the real Qt window against a running sandbox:
// the CPU time of the whole process while the loop waits, and the spacing of the checks as the
// sandbox saw them arrive. The program's own Form1 runs unchanged, built by its own PosProgram;
// only the operator is played: message boxes are answered at once (their text goes to standard
// output) and the boxes the run needs read as the operator would have set them. Both programs
// are measured by this one piece of code, so that their figures compare.

#include "window/pos_program.h"

namespace paydemo::bench {

// Starts `program` as RunPosProgram does (PAYDEMO_CONFIG names the sandbox's settings), runs one
// SMS payment that nobody pays with WaitSeconds 30, prints the figures and quits. The last line
// printed is "result program=<name> key=value ..." for scripts that gather several runs. 0 when
// both the CPU time and the sandbox's spacing could be taken.
int RunMonitorBench(int argc, char** argv, const PosProgram& program);

}  // namespace paydemo::bench
