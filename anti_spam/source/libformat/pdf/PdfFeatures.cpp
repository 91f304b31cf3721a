/*
 * Opens a PDF held in memory with qpdf and reports two things about it, its images and the link
 * targets of its pages. The document is parsed when it is opened, with the library's messages sent
 * to the engine log. Images and links are gathered on the first request and kept, so later
 * requests get the same container and the same list.
 */
#include "PdfFeatures.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <optional>
#include <stdexcept>

#include "ImageContainer.h"
#include "VexQPDFLogAdapter.h"

namespace pdf {

class PdfFeatureExtractor : public Features::IPdfFeatures {
public:
    explicit PdfFeatureExtractor(std::unique_ptr<QPDF> document) : document_(std::move(document)) {}

    // The container is built from a reference to the document on the first call. Callers share
    // ownership of it and may hold it after the extractor is gone.
    std::shared_ptr<IImageContainer> GetImages() override {
        if (!images_) {
            images_ = std::make_shared<ImageContainer>(*document_);
        }
        return images_;
    }

    const Features::UrlList& GetUrls() override {
        if (!urls_) {
            urls_ = CollectUrls();
        }
        return *urls_;
    }

private:
    // qpdf returns a null object for a missing key, so an absent entry and an explicit null both
    // pass. A value that is present must match exactly, slash included.
    static bool IsNameOrAbsent(QPDFObjectHandle value, const char* name) {
        return value.isNull() || value.isNameAndEquals(name);
    }

    // Links are listed in page order and then annotation order, with duplicates kept. An entry of
    // the wrong type is skipped, so one malformed annotation does not lose the others.
    Features::UrlList CollectUrls() {
        Features::UrlList urls;
        for (QPDFObjectHandle page : document_->getAllPages()) {
            QPDFObjectHandle annotations = page.isDictionary() ? page.getKey("/Annots") : QPDFObjectHandle::newNull();
            if (!annotations.isArray()) {
                continue;
            }
            for (QPDFObjectHandle annotation : annotations.getArrayAsVector()) {
                if (!annotation.isDictionary() || !annotation.getKey("/Subtype").isNameAndEquals("/Link") ||
                    !IsNameOrAbsent(annotation.getKey("/Type"), "/Annot")) {
                    continue;
                }
                QPDFObjectHandle action = annotation.getKey("/A");
                if (!action.isDictionary() || !IsNameOrAbsent(action.getKey("/Type"), "/Action") ||
                    !action.getKey("/S").isNameAndEquals("/URI")) {
                    continue;
                }
                QPDFObjectHandle uri = action.getKey("/URI");
                std::string value = uri.isString() ? uri.getStringValue() : std::string();
                if (!value.empty()) {
                    urls.push_back(std::move(value));
                }
            }
        }
        return urls;
    }

    // The extractor's share of the images is dropped before the document goes.
    std::unique_ptr<QPDF> document_;
    std::shared_ptr<ImageContainer> images_;
    std::optional<Features::UrlList> urls_;
};

std::unique_ptr<Features::IPdfFeatures> OpenPdfFeatures(const uint8_t* data, uint64_t length) {
    try {
        auto document = std::make_unique<QPDF>();
        // A logger of the document's own: the library's default one is shared by every document
        // in the process, and documents are opened on many threads at once.
        std::shared_ptr<QPDFLogger> logger = QPDFLogger::create();
        auto adapter = std::make_shared<VexQPDFLogAdapter>();
        // The logger must be in place before processMemoryFile, because parsing already emits
        // warnings, for instance when a damaged file is repaired.
        logger->setWarn(adapter);
        logger->setError(adapter);
        document->setLogger(logger);
        document->processMemoryFile("", reinterpret_cast<const char*>(data), static_cast<size_t>(length), nullptr);
        return std::make_unique<PdfFeatureExtractor>(std::move(document));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error opening PDF file: ") + e.what());
    }
}

}  // namespace pdf
