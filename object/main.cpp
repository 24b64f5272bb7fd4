// paydemo_object: the point-of-sale window whose service client is one SessionClass object.

#include "object/program.h"
#include "window/pos_program.h"

int main(int argc, char** argv) {
  return paydemo::RunPosProgram(argc, argv, paydemo::object::Program());
}
