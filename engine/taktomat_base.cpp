#include "taktomat_base.h"

#include "engine_list.h"

TaktomatBase::TaktomatBase() = default;

TaktomatBase::~TaktomatBase() { taktomat::unlistEngine(this); }
