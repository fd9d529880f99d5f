/* XML documents and XPath queries. */
#ifndef ZARN_XML_H
#define ZARN_XML_H

#include "common.h"

ZARN_BEGIN_DECLS

struct zarn_xml_doc;
struct zarn_xml_node;
struct zarn_xml_xpath_results;

#define ZARN_XML_ELEMENT_NODE 1
#define ZARN_XML_TEXT_NODE 3

/* Parses a document from memory (text borrowed; zero bytes inside end nothing, length counts). A new
 * document, or NULL when the text is not well-formed XML. No network access, no entity expansion. */
ZARN_API struct zarn_xml_doc* zarn_xml_read_memory(const char* text, int length);
ZARN_API void zarn_xml_close(struct zarn_xml_doc* doc);
/* Root element (borrowed) or NULL. */
ZARN_API struct zarn_xml_node* zarn_xml_get_root(struct zarn_xml_doc* doc);
/* Runs an XPath 1.0 query: new results (freed with zarn_xml_xpath_results_free), or NULL when the query fails
 * or matches nothing. */
ZARN_API struct zarn_xml_xpath_results* zarn_xml_query(struct zarn_xml_doc* doc, const char* xpath);
ZARN_API struct zarn_xml_node* zarn_xml_xpath_get_first_result(struct zarn_xml_xpath_results* results);
ZARN_API int zarn_xml_xpath_num_results(struct zarn_xml_xpath_results* results);
ZARN_API struct zarn_xml_node* zarn_xml_xpath_get_result(struct zarn_xml_xpath_results* results, int n);
ZARN_API void zarn_xml_xpath_results_free(struct zarn_xml_xpath_results* results);
/* Text content of the node: a new text freed with zarn_xml_free_text, or NULL. */
ZARN_API const char* zarn_xml_get_text(struct zarn_xml_node* node);
ZARN_API void zarn_xml_free_text(const char* text);
/* Attribute value: a new text freed with zarn_xml_free_attr, or NULL. */
ZARN_API const char* zarn_xml_get_attribute(struct zarn_xml_node* node, const char* name);
ZARN_API void zarn_xml_free_attr(const char* attr);
/* Tree walking (borrowed nodes, NULL at the end). */
ZARN_API struct zarn_xml_node* zarn_xml_node_get_children(struct zarn_xml_node* node);
ZARN_API struct zarn_xml_node* zarn_xml_node_get_next(struct zarn_xml_node* node);
/* ZARN_XML_ELEMENT_NODE (1) for an element. */
ZARN_API int zarn_xml_node_get_type(struct zarn_xml_node* node);
/* Local name (borrowed). */
ZARN_API const char* zarn_xml_node_get_name(struct zarn_xml_node* node);

ZARN_END_DECLS

#endif
