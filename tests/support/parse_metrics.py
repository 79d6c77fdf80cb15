#!/usr/bin/python3
"""Parses a Prometheus text exposition (format 0.0.4) with the prometheus_client library's own
parser (Debian package python3-prometheus-client) and prints what it read as JSON:
{"<family>": {"type": ..., "help": ..., "samples": [{"name", "labels", "value"}, ...]}}.

Usage: parse_metrics.py FILE. Exits non-zero when the parser rejects the text, when a family
appears twice, or when one sample (name and labels) appears twice: a scraper refuses such output.
"""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    out = {}
    seen = set()
    for family in text_string_to_metric_families(text):
        if family.name in out:
            sys.exit("family %s appears twice" % family.name)
        samples = []
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen:
                sys.exit("sample %s%s appears twice" % (s.name, dict(s.labels)))
            seen.add(key)
            value = s.value
            if math.isinf(value):
                value = "+Inf" if value > 0 else "-Inf"
            elif math.isnan(value):
                value = "NaN"
            samples.append({"name": s.name, "labels": dict(s.labels), "value": value})
        out[family.name] = {"type": family.type, "help": family.documentation, "samples": samples}
    json.dump(out, sys.stdout, ensure_ascii=False, sort_keys=True)


if __name__ == "__main__":
    main()
