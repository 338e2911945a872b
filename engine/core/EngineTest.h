// Test seams of the engine life cycle.
#pragma once
#include <string>
#include <vector>

// "make X" / "delete X" for every engine-wide object, in the order it happened.
const std::vector<std::string>& enTestGlobalsLog();
void enTestClearGlobalsLog();
// enCreateEngineGlobals refuses the allocation of the object at this position of
// its order (0 = the debug manager ... 8 = the option flags); -1 refuses none.
void enTestFailGlobal(int index);
