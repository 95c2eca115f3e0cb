import Velmor

// A chip for an entered value (a chosen person, a tag): it can be removed.
VelmorChip {
    removable: true
}
