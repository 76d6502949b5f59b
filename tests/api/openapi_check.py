"""docs/openapi.yaml is a valid OpenAPI 3.1 document whose examples fit its own schemas; and the
check itself notices a broken document."""

import copy
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from support import openapi_doc  # noqa: E402


class OpenApiDocument(unittest.TestCase):
    def setUp(self):
        self.doc = openapi_doc.load()

    def test_document_is_valid(self):
        self.assertEqual(openapi_doc.document_errors(self.doc), [])

    def test_both_endpoints_and_every_answer_kind(self):
        for path in ("/api/goodsTemplate", "/api/outGetImageByIsbn"):
            self.assertEqual(set(self.doc["paths"][path]), {"get"})
            self.assertEqual(set(self.doc["paths"][path]["get"]["responses"]), {"200", "400", "401", "405", "500"})
        self.assertIn("NotFound", self.doc["components"]["responses"])

    def test_book_info_members_in_declared_order(self):
        book = self.doc["components"]["schemas"]["BookInfo"]
        self.assertEqual(len(book["properties"]), 32)
        self.assertEqual(list(book["properties"]), book["required"])
        self.assertEqual(list(book["properties"])[:5],
                         ["book_name", "author", "publisher", "isbn", "publication_time"])
        self.assertEqual(list(book["properties"])[-4:], ["mid", "item_id", "shop_id", "detail_url"])

    def test_broken_documents_are_noticed(self):
        cases = {
            "wrong openapi version": lambda d: d.__setitem__("openapi", "3.0.3"),
            "response without description": lambda d: d["paths"]["/api/goodsTemplate"]["get"]["responses"]["400"]
            .pop("description"),
            "parameter without location": lambda d: d["components"]["parameters"]["token"].pop("in"),
            "example that breaks its schema": lambda d: d["paths"]["/api/outGetImageByIsbn"]["get"]["responses"]
            ["200"]["content"]["application/json"]["examples"]["library"]["value"]["data"].pop("mid"),
            "schema that is not a schema": lambda d: d["components"]["schemas"]["Failure"].__setitem__("type", 7),
        }
        for name, breakIt in cases.items():
            with self.subTest(name):
                doc = copy.deepcopy(self.doc)
                breakIt(doc)
                self.assertNotEqual(openapi_doc.document_errors(doc), [])


if __name__ == "__main__":
    unittest.main()
