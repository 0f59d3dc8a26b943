"""BEAST 2's shorthand for an XML the generators write with class="..." attributes: every element
that names its class so becomes an element named after the class (declared once by a <map> line
at the top of <beast>), with a name attribute saying which input of its parent it fills, as
beast_xml.py writes its files. The run element keeps its tag.

    from beast_classes import mapped
    xml = mapped(xml)
"""
import xml.etree.ElementTree as ET

CLASS_ATTRIBUTE = "class"  # the attribute the generators name an element's class by
PACKAGES = {
    "Alignment": "beast.base.evolution.alignment",
    "Sequence": "beast.base.evolution.alignment",
    "Taxon": "beast.base.evolution.alignment",
    "TaxonSet": "beast.base.evolution.alignment",
    "MRCAPrior": "beast.base.evolution.tree",
    "Tree": "beast.base.evolution.tree",
    "TreeParser": "beast.base.evolution.tree",
    "TreeStatLogger": "beast.base.evolution.tree",
    "YuleModel": "beast.base.evolution.speciation",
    "BirthDeathGernhard08Model": "beast.base.evolution.speciation",
    "Prior": "beast.base.inference.distribution",
    "Exponential": "beast.base.inference.distribution",
    "LogNormalDistributionModel": "beast.base.inference.distribution",
    "Uniform": "beast.base.inference.distribution",
    "Dirichlet": "beast.base.inference.distribution",
    "RealParameter": "beast.base.inference.parameter",
    "CompoundDistribution": "beast.base.inference",
    "Logger": "beast.base.inference",
    "MCMC": "beast.base.inference",
    "BactrianScaleOperator": "beast.base.evolution.operator.kernel",
    "BactrianNodeOperator": "beast.base.evolution.operator.kernel",
    "BactrianSubtreeSlide": "beast.base.evolution.operator.kernel",
    "BactrianRandomWalkOperator": "beast.base.inference.operator.kernel",
    "DeltaExchangeOperator": "beast.base.inference.operator",
    "Exchange": "beast.base.evolution.operator",
    "WilsonBalding": "beast.base.evolution.operator",
    "EpochFlexOperator": "beast.base.evolution.operator",
    "TreeStretchOperator": "beast.base.evolution.operator",
    "SiteModel": "beast.base.evolution.sitemodel",
    "StrictClockModel": "beast.base.evolution.branchratemodel",
    "TreeLikelihood": "beast.base.evolution.likelihood",
    "JukesCantor": "beast.base.evolution.substitutionmodel",
    "HKY": "beast.base.evolution.substitutionmodel",
    "Frequencies": "beast.base.evolution.substitutionmodel",
}


def mapped(text):
    parser = ET.XMLParser(target=ET.TreeBuilder(insert_comments=True))
    root = ET.fromstring(text, parser=parser)
    classes = {}

    def visit(element):
        for child in element:
            if not isinstance(child.tag, str):
                continue  # a comment
            written = child.attrib.pop(CLASS_ATTRIBUTE, None)
            if written is not None:
                short = written.split(".")[-1]
                full = written if written.count(".") > 1 else PACKAGES[short] + "." + short
                if child.tag == "run":
                    classes["run"] = full
                else:
                    if "name" not in child.attrib and element is not root:
                        child.attrib = {"name": child.tag, **child.attrib}
                    classes[short] = full
                    child.tag = short
            visit(child)

    visit(root)
    maps = []
    for short in sorted(classes):
        m = ET.Element("map", {"name": short})
        m.text = classes[short]
        m.tail = "\n  "
        maps.append(m)
    for k, m in enumerate(maps):
        root.insert(k, m)
    if maps:
        root.text = "\n  "
    return '<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n' + ET.tostring(
        root, encoding="unicode") + "\n"
