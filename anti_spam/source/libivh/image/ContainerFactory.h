/*
 * Lets a format supply just a container class constructible from a byte pointer and a length; an
 * exception from that constructor passes out through Create.
 */
#pragma once

// The stateless factory every container format has.

#include <memory>

#include "ImageContainers.h"

template <typename Container>
class ContainerFactory : public IImageContainerFactory {
public:
    std::shared_ptr<IImageContainer> Create(const uint8_t* bytes, uint64_t length) const override {
        return std::make_shared<Container>(bytes, length);
    }
};

template <typename Container>
std::shared_ptr<IImageContainerFactory> MakeContainerFactory() {
    return std::make_shared<ContainerFactory<Container>>();
}
