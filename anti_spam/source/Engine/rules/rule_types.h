#pragma once

// The types that the rule interface names. Stand-in: the classes of the MIME model, the content
// entities, the HTML features, the spoof checks and the checksum records are declared here until
// their own headers exist; each line then becomes an include (or, for the received-field
// iterator, `using MimeReceivedIterator = MimeEntity::ReceivedIterator;`).

struct VEXEnvelope;
class VEXHeaders;
class ContentEntityIterator;
struct MimeReceivedIterator;
struct query_res_t;
struct ShinglesArr;

namespace mime {
class Attachment;
}
namespace Features {
class IHtmlFeaturesReader;
}
namespace uspoofing {
class Checker;
}
