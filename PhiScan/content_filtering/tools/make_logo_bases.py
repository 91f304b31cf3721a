#!/usr/bin/env python3
"""Writes the logo bases of the anti-phishing container: "neurobase.neur", "l2o" and "sums_db".

The values are fixed, not trained: the mail check loads these bases but never asks them, so they
only have to load. With --network the script writes one network from a JSON description instead,
for tests that need a network of a given shape:

    {"layers": [LAYER, ...]}   the hidden layers in order, the output layer last
    LAYER  = [NEURON, ...]
    NEURON = [bias, weight, ...] or {"count": W, "value": v, "bias": b}

Numbers are written as given (at most 14 decimals keeps them within the module's number reader),
each followed by one space; --no-final-space leaves the last one without it.
"""

import argparse
import json
import os
import sys

INPUTS = 32 * 55  # the detector's input matrix


def number(value):
    if isinstance(value, int):
        return str(value)
    text = format(value, ".14f").rstrip("0")
    return text + "0" if text.endswith(".") else text


def neuron_weights(neuron):
    if isinstance(neuron, dict):
        weights = [neuron.get("value", 0)] * neuron["count"]
        if weights and "bias" in neuron:
            weights[0] = neuron["bias"]
        return weights
    return list(neuron)


def network_text(layers, final_space=True):
    if len(layers) < 2:
        raise ValueError("a network needs a hidden layer and an output layer")
    tokens = [str(len(layers) - 1)]
    for layer in layers:
        tokens.append(str(len(layer)))
        for neuron in layer:
            weights = neuron_weights(neuron)
            tokens.append(str(len(weights)))
            tokens.extend(number(w) for w in weights)
    text = " ".join(tokens)
    return text + " " if final_space else text


def default_network():
    # Depth 1: one hidden neuron over the whole input matrix, one output neuron.
    return network_text([[{"count": INPUTS + 1, "value": 0}], [[0, 0, 0]]])


DEFAULT_L2O = "1 1\n"
DEFAULT_SUMS = "1 0.5 0.25 0.125 0.0625\n"


def write(path, text):
    with open(path, "w", encoding="ascii", newline="") as out:
        out.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", required=True, help="the folder of the three entries, or the network file")
    parser.add_argument("--network", help="a JSON description of one network to write to the output file")
    parser.add_argument("--no-final-space", action="store_true", help="end the network with its last number")
    args = parser.parse_args()
    if args.network:
        with open(args.network, encoding="utf-8") as description:
            layers = json.load(description)["layers"]
        write(args.output, network_text(layers, not args.no_final_space))
        return 0
    os.makedirs(args.output, exist_ok=True)
    write(os.path.join(args.output, "neurobase.neur"), default_network())
    write(os.path.join(args.output, "l2o"), DEFAULT_L2O)
    write(os.path.join(args.output, "sums_db"), DEFAULT_SUMS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
