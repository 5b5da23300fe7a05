"""The report page's text as a browser reads it: what a run's label holds is shown,
never taken as markup."""
import html.parser
import unittest

import programs
from fixtures.libraries import needs_library
from fixtures.made_up import MACHINE, measurement, result_of
from fixtures.tesselot_output import recorded_pairs
from fixtures.views import compared, judged
from programs import pellicot, torvane

# A label the user gave (--label, or a saved file's name) that is also markup.
MARKUP = '--><em id="injected">old</em> & "new" <script>alert(1)</script>'


class PageReading(html.parser.HTMLParser):
    """The page's elements with their attributes, and each piece of text with the
    element it sits in."""
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements, self.open, self.texts = [], [], []

    def handle_starttag(self, tag, attributes):
        self.elements.append((tag, dict(attributes)))
        if tag not in ("meta", "rect", "path", "use"):
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag in self.open:
            del self.open[len(self.open) - 1 - self.open[::-1].index(tag):]

    def handle_data(self, data):
        if self.open:
            self.texts.append((self.open[-1], data))


def read(text):
    reading = PageReading()
    reading.feed(text)
    return reading


def runs_with_a_matrix(count):
    runs = []
    for number in range(count):
        run = result_of(
            measurement(torvane.bandwidth_measurement, ("Read",), 41000 + number, 42000, 40000),
            measurement(pellicot.hand_off_measurement, ("same L3 group",), 55.0, 164.0, 58.0))
        run["machine"] = dict(MACHINE, hostname=f"epyc-{number}")
        run["matrix"] = {"program": "Tesselot", "arguments": ["--quiet"], "pairs": recorded_pairs()}
        runs.append(run)
    return runs


@needs_library("matplotlib")
class Labels(unittest.TestCase):
    def test_a_label_with_markup_is_shown_as_text_wherever_the_page_names_it(self):
        from report import page

        cases = [
            # (labels, the elements whose text is a label alone)
            ([MARKUP], {"h3"}),
            (["first", MARKUP], {"h3", "th"}),
            ([MARKUP, MARKUP + " again"], {"h3", "th"}),
        ]
        for labels, label_elements in cases:
            with self.subTest(labels=labels):
                runs = judged(runs_with_a_matrix(len(labels)))
                reading = read(page.page(runs, labels, programs.ALL, programs.PICTURE, compared(runs)))
                made = [(tag, attributes) for tag, attributes in reading.elements
                        if tag in ("em", "script") or attributes.get("id") == "injected"]
                self.assertEqual(made, [], "a label's markup became elements of the page")
                for tag in label_elements:
                    shown = [text for element, text in reading.texts if element == tag]
                    for label in labels:
                        self.assertIn(label, shown, f"no <{tag}> shows the label {label!r}")
                for tag in ("h1", "title"):  # the page's own title comes first
                    heading = next(text for element, text in reading.texts if element == tag)
                    self.assertTrue(heading.endswith(": " + ", ".join(labels)), heading)
                # Each matrix's heatmap, and how its hand-offs spread beside it.
                self.assertEqual([attributes["aria-label"] for tag, attributes in reading.elements
                                  if "aria-label" in attributes],
                                 [named for label in labels
                                  for named in (label, f"spread of the hand-offs, {label}")])


if __name__ == "__main__":
    unittest.main()
