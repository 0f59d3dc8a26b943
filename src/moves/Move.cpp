/*
 * Sets a move's name, weight, step and tunable flag at construction.
 */
#include "moves/Move.h"

#include <utility>

Move::Move(std::string name, double weight, double stepSize, bool isTunable)
    : moveName(std::move(name)), moveWeight(weight), step(stepSize), tunable(isTunable) {}

Move::~Move() = default;
