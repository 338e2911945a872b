#include "app/ListOptions.h"

LIST_OPTIONS::LIST_OPTIONS() : OUTPUT_LOG(nullptr) {}
LIST_OPTIONS::~LIST_OPTIONS() = default;
