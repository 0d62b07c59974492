// A block author's program built against BlockSupport from outside its tree. It exits non-zero
// when the library does not behave, so building and running it checks the package end to end.
#include <iostream>
#include <string>

#include "debug_data.h"

int main() {
  DebugData::enabled = true;
  DebugDataInternal& store = debug_data();
  store.set("consumer.frame", 42);
  if (store.get<int>("consumer.frame") != 42 || store.get_type("consumer.frame") != "int") {
    std::cerr << "consumer: the debug-data store did not keep the value\n";
    return 1;
  }
  std::cout << "consumer: ok\n";
  return 0;
}
