#!/usr/bin/python3
"""Small ONNX models with the detector's inputs and outputs, for tests and benchmarks.

    detector_models.py suite OUT_DIR
        writes the folders the detector's tests use (each holds a "detector.onnx" and, except
        "no-comic", a "detector-comic.onnx"):
          probe       outputs that echo input samples and the page size (see probe_model)
          fixed       constant candidates for thresholds, label maps and the merge
          prefix      10 labels, 10 scores and 36 box values
          empty       no candidates at all
          wrong-size  a general model that takes 640 x 640
          wrong-name  the general model names its output "label" instead of "labels"
          wrong-type  the general model gives its labels as int32
          no-comic    a general model alone
          garbage     "detector.onnx" is not an ONNX file
          bench       a few convolutions over the whole square, for the benchmark

    detector_models.py constant OUT_DIR --general JSON --comic JSON [--relative]
        writes a model pair whose outputs are the given candidates whatever the page, for the
        tests of the code that uses the detector. JSON is a list of [label, score, x0, y0, x1, y1];
        with --relative the box values are fractions of the page's width and height, which the
        model multiplies by orig_target_sizes the way the real models scale their boxes.

Run by Debian's python3 with python3-onnx installed.
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
GENERAL = 1280
COMIC = 640


def inputs(size):
    return [
        helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size]),
        helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2]),
    ]


def outputs(label_name="labels", label_type=TensorProto.INT64):
    return [
        helper.make_tensor_value_info(label_name, label_type, ["labels_n"]),
        helper.make_tensor_value_info("boxes", TensorProto.FLOAT, ["boxes_n", 4]),
        helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["scores_n"]),
    ]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def constant_model(path, size, candidates, relative=False, label_name="labels",
                   label_type=TensorProto.INT64, boxes=None):
    """Outputs the candidates [label, score, x0, y0, x1, y1] whatever the image. `boxes`, when
    given, replaces the box values (to make them disagree in length with the labels)."""
    labels = np.array([c[0] for c in candidates], dtype=np.int64)
    scores = np.array([c[1] for c in candidates], dtype=np.float32)
    if boxes is None:
        boxes = [v for c in candidates for v in c[2:6]]
    box_values = np.array(boxes, dtype=np.float32).reshape(-1, 4)
    nodes = [const("scores", scores)]
    if label_type == TensorProto.INT64:
        nodes.append(const(label_name, labels))
    else:
        nodes.append(const(label_name, labels.astype(np.int32)))
    if relative:
        # boxes = fractions * [w, h, w, h], as the real models rescale to the page.
        nodes += [
            const("rel", box_values),
            helper.make_node("Cast", ["orig_target_sizes"], ["size_f"], to=TensorProto.FLOAT),
            helper.make_node("Concat", ["size_f", "size_f"], ["scale"], axis=1),
            helper.make_node("Mul", ["rel", "scale"], ["boxes"]),
        ]
    else:
        nodes.append(const("boxes", box_values))
    save(helper.make_graph(nodes, "constant", inputs(size), outputs(label_name, label_type)), path)


def probe_model(path, size):
    """Two text candidates (label 1, score 1) whose box values are read from the inputs:
      box 0: images[0, 0, 0, 0], images[0, 1, 0, 0], images[0, 2, 0, 0], images[0, 0, 0, 1]
      box 1: images[0, 0, 1, 0], images[0, 2, S-1, S-1], width, height
    i.e. red, green, blue of pixel (0, 0), red of (1, 0), red of (0, 1), blue of the last pixel
    (x, y) and the two values of orig_target_sizes."""
    plane = size * size
    index = np.array([0, plane, 2 * plane, 1, size, 3 * plane - 1], dtype=np.int64)
    nodes = [
        const("flat_shape", np.array([-1], dtype=np.int64)),
        helper.make_node("Reshape", ["images", "flat_shape"], ["flat"]),
        const("index", index),
        helper.make_node("Gather", ["flat", "index"], ["samples"], axis=0),
        helper.make_node("Cast", ["orig_target_sizes"], ["size_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["size_f", "flat_shape"], ["size_flat"]),
        helper.make_node("Concat", ["samples", "size_flat"], ["values"], axis=0),
        const("box_shape", np.array([2, 4], dtype=np.int64)),
        helper.make_node("Reshape", ["values", "box_shape"], ["boxes"]),
        const("labels", np.array([1, 1], dtype=np.int64)),
        const("scores", np.array([1, 1], dtype=np.float32)),
    ]
    save(helper.make_graph(nodes, "probe", inputs(size), outputs()), path)


def bench_model(path, size):
    """Three strided 3x3 convolutions over the whole square and a global pooling into one text
    candidate: enough work that the run is not only overhead."""
    rng = np.random.default_rng(7)
    nodes, last, channels = [], "images", 3
    for i, out in enumerate([16, 32, 64]):
        w = rng.standard_normal((out, channels, 3, 3)).astype(np.float32) * 0.1
        nodes.append(const(f"w{i}", w))
        nodes.append(helper.make_node("Conv", [last, f"w{i}"], [f"c{i}"], kernel_shape=[3, 3],
                                      strides=[2, 2], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        last, channels = f"r{i}", out
    nodes += [
        helper.make_node("GlobalAveragePool", [last], ["pooled"]),
        const("flat_shape", np.array([-1], dtype=np.int64)),
        helper.make_node("Reshape", ["pooled", "flat_shape"], ["pooled_flat"]),
        const("first4", np.array([0, 1, 2, 3], dtype=np.int64)),
        helper.make_node("Gather", ["pooled_flat", "first4"], ["box_values"], axis=0),
        const("box_shape", np.array([1, 4], dtype=np.int64)),
        helper.make_node("Reshape", ["box_values", "box_shape"], ["boxes"]),
        const("labels", np.array([1], dtype=np.int64)),
        const("scores", np.array([1], dtype=np.float32)),
    ]
    save(helper.make_graph(nodes, "bench", inputs(size), outputs()), path)


def below(x):
    """The float32 just below x."""
    return float(np.nextafter(np.float32(x), np.float32(0)))


# General candidates for thresholds and label maps; the kept ones are marked.
FIXED_GENERAL = [
    [1, 0.3, 10, 10, 20, 20],          # kept: text at the threshold
    [1, below(0.3), 0, 0, 1, 1],       # under the threshold
    [1, float("nan"), 0, 0, 1, 1],     # NaN
    [0, 0.9, 0, 0, 1, 1],              # label 0
    [3, 0.9, 0, 0, 1, 1],              # label 3
    [-1, 0.9, 0, 0, 1, 1],             # label -1
    [2, 0.9, 100, 100, 200, 200],      # kept: bubble
]
# Comic candidates for its threshold, its label map and the merge.
FIXED_COMIC = [
    [1, 0.5, 20, 10, 30, 20],          # kept: at the threshold, only touches the text box
    [1, below(0.5), 40, 40, 50, 50],   # under the threshold
    [2, 0.8, 120, 120, 130, 130],      # kept as text: inside the bubble only
    [1, 0.8, 19, 19, 25, 25],          # overlaps the general text box
    [0, 0.8, 300, 300, 310, 310],      # label 0
    [3, 0.8, 300, 300, 310, 310],      # label 3
]


def suite(out):
    empty_comic = lambda d: constant_model(os.path.join(out, d, "detector-comic.onnx"), COMIC, [])
    probe_model(os.path.join(out, "probe", "detector.onnx"), GENERAL)
    probe_model(os.path.join(out, "probe", "detector-comic.onnx"), COMIC)

    constant_model(os.path.join(out, "fixed", "detector.onnx"), GENERAL, FIXED_GENERAL)
    constant_model(os.path.join(out, "fixed", "detector-comic.onnx"), COMIC, FIXED_COMIC)

    prefix = [[1, 0.9, i, i, i + 1, i + 1] for i in range(10)]
    constant_model(os.path.join(out, "prefix", "detector.onnx"), GENERAL, prefix,
                   boxes=[v for c in prefix[:9] for v in c[2:6]])
    empty_comic("prefix")

    constant_model(os.path.join(out, "empty", "detector.onnx"), GENERAL, [])
    empty_comic("empty")

    constant_model(os.path.join(out, "wrong-size", "detector.onnx"), COMIC, FIXED_GENERAL)
    empty_comic("wrong-size")
    constant_model(os.path.join(out, "wrong-name", "detector.onnx"), GENERAL, FIXED_GENERAL,
                   label_name="label")
    empty_comic("wrong-name")
    constant_model(os.path.join(out, "wrong-type", "detector.onnx"), GENERAL, FIXED_GENERAL,
                   label_type=TensorProto.INT32)
    empty_comic("wrong-type")

    constant_model(os.path.join(out, "no-comic", "detector.onnx"), GENERAL, FIXED_GENERAL)

    os.makedirs(os.path.join(out, "garbage"), exist_ok=True)
    with open(os.path.join(out, "garbage", "detector.onnx"), "wb") as f:
        f.write(b"this is not an ONNX graph\n")
    empty_comic("garbage")

    bench_model(os.path.join(out, "bench", "detector.onnx"), GENERAL)
    bench_model(os.path.join(out, "bench", "detector-comic.onnx"), COMIC)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("suite")
    s.add_argument("out")
    c = sub.add_parser("constant")
    c.add_argument("out")
    c.add_argument("--general", default="[]")
    c.add_argument("--comic", default="[]")
    c.add_argument("--relative", action="store_true")
    args = parser.parse_args()
    if args.command == "suite":
        suite(args.out)
    else:
        constant_model(os.path.join(args.out, "detector.onnx"), GENERAL, json.loads(args.general),
                       relative=args.relative)
        constant_model(os.path.join(args.out, "detector-comic.onnx"), COMIC, json.loads(args.comic),
                       relative=args.relative)
    return 0


if __name__ == "__main__":
    sys.exit(main())
