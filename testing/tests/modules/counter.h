#pragma once

// A static library with process state of its own: every module that links it must keep its own copy.
int CounterBump();

inline int CounterTwice() { return CounterBump() + CounterBump(); }

class CounterHolder {
public:
    virtual ~CounterHolder() = default;
    virtual int Bump() { return CounterBump(); }
};
