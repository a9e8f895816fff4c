"""Tags: the counts of GET /api/tags and tag: filters of GET /api/search, kept current for
saves through the API and for other programs' writes."""

import json
import os
import time
import urllib.parse

import pytest

from inkpot import wait_until

DOCS = {
    "pasta.md": b"# Carbonara\nEggs and #recipes/italian, #quick\n",
    "soup.md": b"---\ntags: [recipes, Draft]\n---\nLeek soup, not `#code`\n",
    "plan.md": b"Weekly plan: pasta on Monday #Recipes\n```\n#not-in-fences\n```\n",
    "plain.md": b"No tags here, see page#anchor and issue #12\n",
}


@pytest.fixture(scope="module")
def site_dir(module_workdir):
    for name, content in DOCS.items():
        module_workdir.write(os.path.join("data", name), content)
    return module_workdir


def tags(site):
    status, headers, body = site.get("/api/tags")
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    return json.loads(body)


def found(site, q):
    status, _, body = site.get("/api/search?q=" + urllib.parse.quote(q, safe=""))
    assert status == 200, body
    return [hit["name"] for hit in json.loads(body)]



def test_counts_with_parents_and_first_spelling(site):
    # pasta.md comes first by name: its sub-tag gives the spelling of recipes, and counts for it.
    assert tags(site) == [
        {"tag": "Draft", "count": 1},
        {"tag": "quick", "count": 1},
        {"tag": "recipes", "count": 3},
        {"tag": "recipes/italian", "count": 1},
    ]
    status, _, body = site.call("POST", "/api/tags")
    assert status == 405


@pytest.mark.parametrize("q,names", [
    ("tag:recipes", ["pasta.md", "plan.md", "soup.md"]),   # tag alone: by name, sub-tags count
    ("tag:RECIPES/italian", ["pasta.md"]),
    ("tag:recipes -tag:draft", ["pasta.md", "plan.md"]),
    ("pasta tag:recipes", ["pasta.md", "plan.md"]),        # with words: ranked as a search
    ("pasta -tag:recipes", []),
    ("-tag:recipes", ["plain.md"]),
    ("tag:italian", []),                                   # a sub-tag's last part is no tag
    ("tag:not-in-fences", []),
    ('"tag:recipes"', []),                                 # quoted: a phrase to find
])
def test_tag_filters(site, q, names):
    assert found(site, q) == names


def test_tags_follow_saves_and_outside_writes(site):
    status, _, body = site.call("PUT", "/api/files/new.md", json.dumps({"content": "#fresh idea"}))
    assert status == 200, body
    assert wait_until(lambda: found(site, "tag:fresh") == ["new.md"])
    with open(os.path.join(site.dir.path, "data", "pasta.md"), "wb") as f:
        f.write(b"Carbonara, untagged now\n")
    assert wait_until(lambda: found(site, "tag:quick") == [])
    assert wait_until(lambda: {"tag": "quick", "count": 1} not in tags(site))
    status, _, _ = site.call("DELETE", "/api/files/new.md")
    assert status == 200
    assert wait_until(lambda: all(t["tag"] != "fresh" for t in tags(site)))
    assert {"tag": "recipes/italian", "count": 1} not in tags(site)


def test_notes_list_sizes_times_and_tags(site):
    status, headers, body = site.get("/api/notes")
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    notes = json.loads(body)
    names = [n["name"] for n in notes]
    status, _, files = site.get("/api/files")
    assert names == json.loads(files)  # the same documents, in the same order
    by_name = {n["name"]: n for n in notes}
    soup = by_name["soup.md"]
    assert soup["size"] == len(DOCS["soup.md"])
    assert soup["tags"] == ["recipes", "Draft"]  # spelled as /api/tags spells them
    assert by_name["plain.md"]["tags"] == []
    stat = os.stat(os.path.join(site.dir.path, "data", "soup.md"))
    modified = soup["modified"]
    assert modified.endswith("Z") and len(modified) == len("2027-01-02T18:35:15.123Z")
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stat.st_mtime))
    assert modified.startswith(stamp)
    assert soup["created"] is None or soup["created"].endswith("Z")
    status, _, _ = site.call("DELETE", "/api/notes")
    assert status == 405
