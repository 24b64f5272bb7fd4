// paydemo_direct: the POS Emulator whose service operations are procedures of its window.

#include "direct/program.h"
#include "window/pos_program.h"

int main(int argc, char** argv) {
  return paydemo::RunPosProgram(argc, argv, paydemo::direct::Program());
}
