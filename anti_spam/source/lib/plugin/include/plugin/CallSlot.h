#pragma once

// Another library's object is reached only by the positions of its operations, never through a
// C++ type of the caller: the operation in `slot` of the object's table, called with the object
// first (as the object's own type, or void*).

template <class R, class Object, class... A>
R CallSlot(Object* object, int slot, A... args) {
    using Operation = R (*)(Object*, A...);
    return reinterpret_cast<Operation>((*reinterpret_cast<void***>(object))[slot])(object, args...);
}
