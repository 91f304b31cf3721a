#!/bin/sh
# Writes the document fixtures and their oracles' word lists. Run once by hand (it needs
# LibreOffice, unrtf and antiword); the results are checked in so that the tests need none of them.
set -eu
cd "$(dirname "$0")"
soffice --headless --infilter="HTML (StarWriter)" --convert-to rtf document.html
soffice --headless --infilter="HTML (StarWriter)" --convert-to 'doc:MS Word 97' document.html
unrtf --text document.rtf > document.rtf.unrtf.txt
antiword document.doc > document.doc.antiword.txt
