// Thin helpers over libxml2 for the engine's XML documents (run logs and
// their index, device and user documents). Texts inside a document are
// UTF-8; the engine's own texts are UTF-16. The helpers report failure only
// by their result. libxml2's global set-up and clean-up belong to the
// library's Initialize and Uninitialize, never to these helpers.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

struct XmlDocFree {
    void operator()(xmlDoc* doc) const noexcept {
        if (doc) xmlFreeDoc(doc);
    }
};
// A document owned by its holder, freed with xmlFreeDoc.
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Reads and parses a whole file (below 2^31 bytes). With root given, the
// root element is returned there and a document without one is a failure;
// on failure the result and *root are null. A document with a document type
// declaration is refused (with a log line): its entities could cost far more
// than its size. libxml2 prints nothing meanwhile.
XmlDocPtr LoadXmlDocument(const std::string& path, xmlNode** root = nullptr);

// The attribute's value as UTF-16; empty when the node, the name or the
// attribute is missing or the value is not valid UTF-8.
std::u16string GetXmlAttribute(const xmlNode* node, const char* name);
// The raw UTF-8 value of "ItemCount"; empty when absent.
std::string GetItemCountAttribute(const xmlNode* node);

// Writes the document as UTF-8 (with its XML declaration, no indentation
// added), creating missing folders. The file is replaced atomically: a
// failed save leaves the old file as it was.
bool SaveXmlDocument(xmlDoc* doc, const std::string& path);
// The same UTF-8 text into out; false for a missing document or an empty dump.
bool XmlDocumentToString(xmlDoc* doc, std::string& out);

// An engine text (UTF-8, where bytes that are not valid UTF-8 stand for the
// characters of their values) as UTF-8 that an XML document can hold: NUL,
// other control characters but tab, line feed and carriage return, and
// U+FFFE/U+FFFF become U+FFFD, so the document stays well-formed.
std::string ToXmlText(std::string_view text);

// UTF-16 <-> UTF-8 for element and attribute texts. An empty input gives
// an empty output and true; invalid input gives false and an empty output.
bool XmlUnicodeToUTF8(std::u16string_view text, std::string& out);
bool XmlUTF8ToUnicode(std::string_view text, std::u16string& out);
