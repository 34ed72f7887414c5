/*
 * Takes the uploaded file out of a multipart body held in memory, using Poco's reader. A wrong
 * media type, a missing boundary and broken framing all end as MultipartError.
 */
#include "multipart_body.h"

#include <sstream>

#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

namespace quorbal::CameraSim {

std::optional<std::string> fileFromMultipart(const std::string& contentType, const std::string& body) {
    std::string mediaType;
    Poco::Net::NameValueCollection parameters;
    Poco::Net::MessageHeader::splitParameters(contentType, mediaType, parameters);
    if (Poco::icompare(mediaType, "multipart/form-data") != 0) throw MultipartError("not a multipart/form-data body");
    const std::string boundary = parameters.get("boundary", "");
    if (boundary.empty()) throw MultipartError("no boundary in the content type");
    try {
        std::istringstream stream(body);
        Poco::Net::MultipartReader reader(stream, boundary);
        while (reader.hasNextPart()) {
            Poco::Net::MessageHeader header;
            reader.nextPart(header);
            std::string bytes;
            // Every part is read to its end, wanted or not, because the next part's header follows
            // it in the same stream.
            Poco::StreamCopier::copyToString(reader.stream(), bytes);
            std::string disposition;
            Poco::Net::NameValueCollection dispositionParameters;
            Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition,
                                                      dispositionParameters);
            // The first part named "file" wins and later ones are not looked at. An empty file
            // comes back as an empty string, which differs from nullopt.
            if (dispositionParameters.get("name", "") == "file") return bytes;
        }
    } catch (const Poco::Exception& e) {
        throw MultipartError("malformed multipart body: " + e.displayText());
    }
    return std::nullopt;
}

}  // namespace quorbal::CameraSim
