#!/bin/sh
# Makes the image fixtures of the image tests with ImageMagick, qrencode and cjpeg. Run in this folder.
set -e
convert -size 150x120 gradient:black-white -depth 8 -type Grayscale grey.png
convert -size 90x60 plasma:fractal -seed 7 -colors 16 -type Palette palette.png
convert -size 80x50 gradient:red-blue -depth 16 rgb16.png
convert -size 70x40 gradient:'rgba(255,0,0,1)'-'rgba(0,0,255,0.2)' -depth 8 -type TrueColorAlpha alpha.png
convert -size 300x300 radial-gradient:white-black -colorspace Gray -quality 90 grey.jpg
convert -size 120x90 plasma:fractal -seed 3 -quality 90 rgb.jpg
convert -size 64x48 plasma:fractal -seed 5 -colorspace CMYK -quality 90 cmyk.jpg
convert -size 60x40 gradient:yellow-green single.gif
# Three frames on one global map whose background index is black: the second disposed to the
# background, the third to the previous picture.
convert -background white -size 40x30 xc:white -page +0+0 \( -size 40x30 xc:red \) -dispose Background \
    -page +5+5 \( -size 10x10 xc:blue \) -dispose Previous -page +20+10 \( -size 12x12 xc:green \) \
    -dispose None -page +0+20 \( -size 8x8 xc:black \) -delete 0 +map -loop 0 anim.gif
convert -size 64x64 gradient:white-navy -interlace GIF interlaced.gif
qrencode -s 4 -o qr.png 'https://qr.example.test/a'
convert qr.png -quality 95 qr.jpg
convert qr.png qr.gif
qrencode -s 4 -o qr-left.png 'https://left.example.test/1'
qrencode -s 4 -o qr-right.png 'https://right.example.test/2'
convert qr-left.png qr-right.png +append qr-two.png
rm qr-left.png qr-right.png
qrencode -8 -s 4 -o qr-utf8.png 'Grüße'
