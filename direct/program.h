#pragma once
// paydemo_direct as RunPosProgram starts it: its name, its window's height and its Form1 on the
// window. The program's main and the real-window tests start it from here.

#include "window/pos_program_info.h"

namespace paydemo::direct {

const PosProgram& Program();

}  // namespace paydemo::direct
