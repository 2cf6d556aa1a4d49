#include "taktomat_base.h"

#include "engine_list.h"

// An engine is listed by its most derived constructor, once it is whole
// (TaktomatPA's), and unlisted by its destructor before anything goes; this
// one only makes sure no engine outlives its place in the list.
TaktomatBase::TaktomatBase() = default;

TaktomatBase::~TaktomatBase() { taktomat::unlistEngine(this); }
