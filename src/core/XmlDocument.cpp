#include "core/XmlDocument.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <vector>

#include "core/Log.h"
#include "core/Utils.h"

namespace {

// libxml2 reports some errors (encodings, I/O) outside the parser context,
// through handlers it keeps per thread, by default onto stderr. Our parses
// and dumps run with handlers that drop them; the calling thread's previous
// handlers (perhaps the host's) are put back afterwards.
class CQuietXmlErrors {
public:
    CQuietXmlErrors()
        : m_generic(xmlGenericError),
          m_genericContext(xmlGenericErrorContext),
          m_structured(xmlStructuredError),
          m_structuredContext(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, &IgnoreGeneric);
        xmlSetStructuredErrorFunc(nullptr, &IgnoreStructured);
    }
    ~CQuietXmlErrors() {
        xmlSetGenericErrorFunc(m_genericContext, m_generic);
        xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
    }
    CQuietXmlErrors(const CQuietXmlErrors&) = delete;
    CQuietXmlErrors& operator=(const CQuietXmlErrors&) = delete;

private:
    static void IgnoreGeneric(void*, const char*, ...) {}
    static void IgnoreStructured(void*, xmlErrorPtr) {}

    xmlGenericErrorFunc m_generic;
    void* m_genericContext;
    xmlStructuredErrorFunc m_structured;
    void* m_structuredContext;
};

struct XmlParserCtxtFree {
    void operator()(xmlParserCtxt* ctxt) const noexcept {
        if (ctxt) xmlFreeParserCtxt(ctxt);
    }
};

// None of our documents has a document type declaration; one from outside
// could declare entities whose expansion costs time and memory far beyond
// its size. The parse stops as soon as a declaration begins.
void StopAtDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxt*>(context);
    *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

// The parsed document, or null; doctype tells whether a declaration stopped it.
XmlDocPtr ParseWithoutDocumentType(const char* bytes, int size, bool& doctype) {
    doctype = false;
    std::unique_ptr<xmlParserCtxt, XmlParserCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return nullptr;
    ctxt->sax->internalSubset = &StopAtDocumentType;
    ctxt->_private = &doctype;
    // No network access; errors are not printed (the caller reports them).
    XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), bytes, size, nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (doctype || !ctxt->wellFormed) return nullptr;
    return doc;
}

struct XmlCharFree {
    void operator()(xmlChar* p) const noexcept {
        if (p) xmlFree(p);
    }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

XmlCharPtr DumpUtf8(xmlDoc* doc, int& size) {
    CQuietXmlErrors quiet;
    xmlChar* mem = nullptr;
    size = 0;
    xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
    return XmlCharPtr(mem);
}

}  // namespace

XmlDocPtr LoadXmlDocument(const std::string& path, xmlNode** root) {
    if (root) *root = nullptr;
    std::vector<char> buffer;
    const int64_t size = LoadFileIntoMemoryBuffer(path, buffer, (int64_t{1} << 31) - 1, false);
    if (size <= 0) return nullptr;
    bool doctype = false;
    XmlDocPtr doc;
    {
        CQuietXmlErrors quiet;
        doc = ParseWithoutDocumentType(buffer.data(), static_cast<int>(size), doctype);
    }
    if (doctype) {
        LogMessage(eLogError, "Error: XML document %s refused: it has a document type declaration", path.c_str());
        return nullptr;
    }
    if (!doc) return nullptr;
    if (root) {
        xmlNode* element = xmlDocGetRootElement(doc.get());
        if (!element) return nullptr;
        *root = element;
    }
    return doc;
}

std::u16string GetXmlAttribute(const xmlNode* node, const char* name) {
    std::u16string out;
    if (!node || !name) return out;
    const XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value) return out;
    if (!XmlUTF8ToUnicode(reinterpret_cast<const char*>(value.get()), out)) out.clear();
    return out;
}

std::string GetItemCountAttribute(const xmlNode* node) {
    if (!node) return {};
    const XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>("ItemCount")));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

bool SaveXmlDocument(xmlDoc* doc, const std::string& path) {
    if (!doc || path.empty()) return false;
    if (!GetParentPath(path).empty() && !CreateDirectoryTree(path, true)) return false;
    int size = 0;
    const XmlCharPtr dump = DumpUtf8(doc, size);
    if (!dump || size <= 0) return false;
    return SaveBufferToFile(path, dump.get(), size);
}

bool XmlDocumentToString(xmlDoc* doc, std::string& out) {
    out.clear();
    if (!doc) return false;
    int size = 0;
    const XmlCharPtr dump = DumpUtf8(doc, size);
    if (!dump || size <= 0) return false;
    out.assign(reinterpret_cast<const char*>(dump.get()), static_cast<size_t>(size));
    return true;
}

std::string ToXmlText(std::string_view text) {
    std::u16string wide = ANSIToUnicode(text);
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        bool allowed = (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D) && c != 0xFFFE && c != 0xFFFF;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            ++i;  // a pair: a character beyond U+FFFF
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            allowed = false;
        }
        if (!allowed) wide[i] = 0xFFFD;
    }
    std::string out;
    XmlUnicodeToUTF8(wide, out);
    return out;
}

bool XmlUnicodeToUTF8(std::u16string_view text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    return UnicodeToUTF8(text, out);
}

bool XmlUTF8ToUnicode(std::string_view text, std::u16string& out) {
    out.clear();
    if (text.empty()) return true;
    return UTF8ToUnicode(text, out);
}
