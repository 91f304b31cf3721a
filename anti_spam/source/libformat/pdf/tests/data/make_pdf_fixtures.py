#!/usr/bin/python3
"""Writes the PDF fixtures of the PDF tests and the rasters they must decode to.

Run once by hand with Debian's python3 (python3-pikepdf, python3-pil), img2pdf, qpdf and
ImageMagick installed; the results are checked in. The predictor and ASCII85 encodings are
written here, independently of the decoders under test.
"""
import base64
import io
import json
import os
import subprocess
import zlib

import pikepdf
from pikepdf import Array, Dictionary, Name, String
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name):
    return os.path.join(HERE, name)


def image_stream(pdf, data, width, height, bits=8, colorspace="/DeviceGray", filters=None, parms=None):
    s = pikepdf.Stream(pdf, data)
    s.Type = Name.XObject
    s.Subtype = Name.Image
    s.Width = width
    s.Height = height
    if bits is not None:
        s.BitsPerComponent = bits
    if colorspace is not None:
        s.ColorSpace = Name(colorspace) if isinstance(colorspace, str) else colorspace
    if filters:
        s.Filter = Array([Name(f) for f in filters]) if len(filters) > 1 else Name(filters[0])
    if parms is not None:
        s.DecodeParms = parms
    return pdf.make_indirect(s)


def add_page(pdf, images, annots=None):
    page = pdf.add_blank_page(page_size=(200, 200))
    xobjects = Dictionary({"/Im%d" % i: img for i, img in enumerate(images)})
    page.Resources = Dictionary(XObject=xobjects)
    page.Contents = pdf.make_stream(b"".join(b"q 20 0 0 20 0 0 cm /Im%d Do Q\n" % i for i in range(len(images))))
    if annots is not None:
        page.Annots = pdf.make_indirect(Array(annots))
    return page


def save(pdf, name):
    # Streams are written exactly as given: no filter is decoded or added.
    pdf.save(out(name), compress_streams=False, stream_decode_level=pikepdf.StreamDecodeLevel.none)


def raster(width, height, channels, seed):
    return bytes((seed + 7 * x + 13 * y + 31 * c + (x * y) % 11) % 256
                 for y in range(height) for x in range(width) for c in range(channels))


def grey_of_rgb(data):
    # round(0.299 R + 0.587 G + 0.114 B), half away from zero
    return bytes(int(0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2] + 0.5)
                 for i in range(0, len(data), 3))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def png_encode(data, row, bpp):
    """PNG filtering with the row's type cycling through 0..4."""
    encoded = bytearray()
    previous = bytes(row)
    for r in range(len(data) // row):
        line = data[r * row:(r + 1) * row]
        kind = r % 5
        encoded.append(kind)
        for i in range(row):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            encoded.append((line[i] - pred) % 256)
        previous = line
    return bytes(encoded)


def tiff_encode(data, width, colors):
    encoded = bytearray(data)
    row = width * colors
    for r in range(len(data) // row):
        for i in range(row - 1, colors - 1, -1):
            k = r * row + i
            encoded[k] = (data[k] - data[k - colors]) % 256
    return bytes(encoded)


def uris_from_qpdf_json(report):
    """The URIs of the link annotations, page by page, as qpdf reports the objects."""
    objects = report["qpdf"][1]

    def value(ref):
        while isinstance(ref, str) and ref.endswith(" R"):
            ref = objects["obj:" + ref]["value"]
        return ref

    uris = []
    for page in report["pages"]:
        annots = value(value(page["object"]).get("/Annots", []))
        for annot in annots:
            annot = value(annot)
            if annot.get("/Subtype") != "/Link" or annot.get("/Type", "/Annot") != "/Annot":
                continue
            action = value(annot.get("/A", {}))
            if action.get("/S") != "/URI" or action.get("/Type", "/Action") != "/Action":
                continue
            uri = action.get("/URI", "")
            uri = uri[2:] if uri.startswith("u:") else bytes.fromhex(uri[2:]).decode("latin-1")
            if uri:
                uris.append(uri)
    return uris


def single(name, build):
    pdf = pikepdf.new()
    build(pdf)
    save(pdf, name)


def main():
    # PNG predictor 15 on an 8-bit grey image.
    gray = raster(17, 9, 1, 3)
    single("png_predictor.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, zlib.compress(png_encode(gray, 17, 1)), 17, 9, filters=["/FlateDecode"],
        parms=Dictionary(Predictor=15, Colors=1, BitsPerComponent=8, Columns=17))]))
    open(out("png_predictor.gray"), "wb").write(gray)

    # TIFF predictor 2 on 8-bit RGB.
    rgb = raster(7, 5, 3, 50)
    single("tiff_predictor.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, zlib.compress(tiff_encode(rgb, 7, 3)), 7, 5, colorspace="/DeviceRGB", filters=["/FlateDecode"],
        parms=Dictionary(Predictor=2, Colors=3, BitsPerComponent=8, Columns=7))]))
    open(out("tiff_predictor.gray"), "wb").write(grey_of_rgb(rgb))

    # ASCII85 over Flate.
    gray2 = raster(13, 6, 1, 90)
    a85 = base64.a85encode(zlib.compress(gray2), wrapcol=60) + b"~>"
    single("ascii85_flate.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, a85, 13, 6, filters=["/ASCII85Decode", "/FlateDecode"])]))
    open(out("ascii85_flate.gray"), "wb").write(gray2)

    # Predictor 12 with three colours of 4 bits: refused.
    single("predictor_combination.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, zlib.compress(bytes(40)), 4, 4, bits=8, colorspace="/DeviceRGB", filters=["/FlateDecode"],
        parms=Dictionary(Predictor=12, Colors=3, BitsPerComponent=4, Columns=4))]))

    # A zlib stream cut short.
    single("truncated_zlib.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, zlib.compress(raster(16, 16, 1, 1))[:40], 16, 16, filters=["/FlateDecode"])]))

    # A 10 x 10 JPEG declared 10 x 11.
    buf = io.BytesIO()
    Image.frombytes("L", (10, 10), raster(10, 10, 1, 5)).save(buf, "JPEG")
    single("jpeg_dimensions.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, buf.getvalue(), 10, 11, filters=["/DCTDecode"])]))

    # 101 distinct images, one a page.
    def many(pdf):
        for i in range(101):
            add_page(pdf, [image_stream(pdf, zlib.compress(bytes([i])), 1, 1, filters=["/FlateDecode"])])
    single("many_images.pdf", many)

    # One image object on ten pages.
    def shared(pdf):
        img = image_stream(pdf, zlib.compress(bytes(4)), 2, 2, filters=["/FlateDecode"])
        for _ in range(10):
            add_page(pdf, [img])
    single("shared_image.pdf", shared)

    # Sizes far beyond any real image.
    single("huge_dimensions.pdf", lambda pdf: add_page(pdf, [image_stream(
        pdf, zlib.compress(bytes(16)), 4294967295, 4294967295, filters=["/FlateDecode"])]))

    # Link annotations of several kinds over two pages.
    def links(pdf):
        def link(uri, **extra):
            d = Dictionary(Subtype=Name.Link, Rect=Array([0, 0, 10, 10]),
                           A=Dictionary(S=Name.URI, URI=String(uri)), **extra)
            return pdf.make_indirect(d)
        first = add_page(pdf, [])
        goto = pdf.make_indirect(Dictionary(Subtype=Name.Link, Rect=Array([0, 0, 5, 5]),
                                            A=Dictionary(S=Name.GoTo, D=Array([first.obj, Name.Fit]))))
        widget = pdf.make_indirect(Dictionary(Subtype=Name.Widget, Rect=Array([0, 0, 5, 5]),
                                              A=Dictionary(S=Name.URI, URI=String("http://widget.example/"))))
        first.Annots = pdf.make_indirect(Array([link("http://a.example/one", Type=Name.Annot), widget, goto,
                                                link("https://b.example/two?x=1")]))
        add_page(pdf, [], [link("http://a.example/one"), link("http://c.example/", Type=Name.Other), link(""),
                           link("mailto:someone@example.com", Type=Name.Annot)])
        add_page(pdf, [])
    single("links.pdf", links)
    # The whole report stops at the widget that belongs to no form, so only pages and objects.
    report = subprocess.run(["qpdf", "--json", "--json-key=pages", "--json-key=qpdf", out("links.pdf")],
                            check=True, capture_output=True).stdout
    open(out("links.qpdf.json"), "wb").write(report)
    open(out("links.uris.txt"), "w").write("".join(u + "\n" for u in uris_from_qpdf_json(json.loads(report))))

    # The JPEG written by img2pdf, and ImageMagick's grey of it.
    subprocess.run(["/usr/bin/convert", "-size", "24x16", "gradient:red-blue", "-quality", "90", out("photo.jpg")],
                   check=True)
    subprocess.run(["img2pdf", out("photo.jpg"), "-o", out("img2pdf_jpeg.pdf")], check=True)
    subprocess.run(["/usr/bin/convert", out("photo.jpg"), "-grayscale", "Rec601Luma", "gray:" + out("photo.gray")],
                   check=True)

    # A document whose cross-reference table is wrong: readable only after repair.
    good = open(out("png_predictor.pdf"), "rb").read()
    at = good.rfind(b"startxref")
    open(out("repairable.pdf"), "wb").write(good[:at] + b"startxref\n99999\n%%EOF\n")
    # A buffer that starts like a PDF and is nothing more.
    open(out("damaged.pdf"), "wb").write(b"%PDF-1.4\n" + bytes(range(256)) * 2)


if __name__ == "__main__":
    main()
