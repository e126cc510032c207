#pragma once
// The long-lived objects of the program: the main menu, the data module and
// the 23 screens and service objects, each created once, in a fixed order,
// hidden, and kept until the program ends.

#include <QList>

class QObject;

// Creates them in order and sets their instance pointers; returns them in
// creation order. Calling it while they exist does nothing but return them.
QList<QObject*> createForms();

// The objects createForms made, in creation order (empty before it ran).
QList<QObject*> createdForms();

// Frees them in reverse order and clears the instance pointers (at exit, and
// between tests).
void destroyForms();
